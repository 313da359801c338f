"""validate, preview and describe of N models (default 20) on a private PostgreSQL cluster: the
spawn pool of the checks against the calling-process road, on the same models in the same run.

    .venv/bin/python bench/warehouse_bench.py [--models 20] [--repeat 1]

Prints, per check, the wall time of each road and their ratio, and for the pool road how often the
calling process read manifest.json, compiled and parsed (its pre-flight). Nothing is asserted."""
from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
from pg_cluster import PgCluster  # noqa: E402

DBT = str(Path(sys.executable).with_name("dbt"))


def write_project(dest: Path, n: int, cluster: PgCluster) -> None:
    (dest / "models").mkdir(parents=True)
    (dest / "seeds").mkdir()
    (dest / "macros").mkdir()
    (dest / "dbt_project.yml").write_text(
        "name: wbench\nversion: '1.0'\nconfig-version: 2\nprofile: wbench\n"
        "models:\n  wbench:\n    +materialized: table\n")
    (dest / "profiles.yml").write_text(cluster.profile("wbench", "bench", threads=8))
    rows = "\n".join(f"{i},c{i % 7},{i * 3 % 101}" for i in range(1, 2001))
    (dest / "seeds" / "raw.csv").write_text("id,customer,amount\n" + rows + "\n")
    for i in range(n):
        (dest / "models" / f"m{i:03d}.sql").write_text(
            f"select customer, sum(amount) + {i} as total, count(*) as orders\n"
            f"from {{{{ ref('raw') }}}}\nwhere amount > {i % 50}\ngroup by customer\n")


def dbt(project: Path, *args: str) -> None:
    env = dict(os.environ, DBT_PROFILES_DIR=str(project), DBT_SEND_ANONYMOUS_USAGE_STATS="false")
    subprocess.run([DBT, *args], cwd=project, env=env, check=True, capture_output=True)


class Counts:
    """Counts, in this process, manifest reads, dbt compiles and dbt parses."""

    def __init__(self):
        from morvalink.cli.project import DBTProject
        import morvalink.cli.utils.files_and_directories as files
        self.manifest_reads = self.compiles = self.parses = 0
        load, compile_, parse = files.load_orjson, DBTProject.dbt_compile, DBTProject.dbt_parse

        def counted_load(path):
            if str(path).endswith("manifest.json"):
                self.manifest_reads += 1
            return load(path)

        def counted_compile(proj, *a, **kw):
            self.compiles += 1
            return compile_(proj, *a, **kw)

        def counted_parse(proj):
            self.parses += 1
            return parse(proj)

        files.load_orjson = counted_load
        DBTProject.dbt_compile = counted_compile
        DBTProject.dbt_parse = counted_parse

    def reset(self):
        self.manifest_reads = self.compiles = self.parses = 0

    def text(self):
        return f"manifest reads {self.manifest_reads}, compiles {self.compiles}, parses {self.parses}"


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--models", type=int, default=20)
    ap.add_argument("--repeat", type=int, default=1)
    args = ap.parse_args()

    cluster = PgCluster().start()
    work = Path(tempfile.mkdtemp(prefix="morvalink-wbench-"))
    try:
        project = work / "wbench"
        write_project(project, args.models, cluster)
        t = time.perf_counter()
        for step in (("seed",), ("run",), ("docs", "generate")):
            dbt(project, *step)
        print(f"project of {args.models} models built on PostgreSQL in {time.perf_counter() - t:.1f} s")

        os.environ["DBT_PROFILES_DIR"] = str(project)
        from morvalink.cli.dbt.dialect import DBTDialect, DBTVersion
        from morvalink.cli.preview import describe, query, validate
        from morvalink.cli.project import DBTProject
        counts = Counts()

        def new_project():
            return DBTProject(dbt_root_path=str(project), target_path=str(project / "target"),
                              dialect=DBTDialect.POSTGRES, version=DBTVersion.v1_8)

        nodes = [f"model.wbench.m{i:03d}" for i in range(args.models)]
        checks = [
            ("validate", lambda p: validate.get_validation_parallel(p, nodes, recompile=True),
             lambda p, n: validate.get_validation_dialect(p, n)),
            ("preview", lambda p: query.query_preview_parallel(p, nodes, limit=10, recompile=True),
             lambda p, n: query.query_preview(p, n, None, 10)),
            ("describe", lambda p: describe.describe_parallel(p, nodes, update=True),
             lambda p, n: describe.describe(p, n)),
        ]
        print(f"{'check':<10}{'pool of 4 (s)':>15}{'pool of 1 (s)':>15}{'calling process (s)':>22}"
              f"{'4 vs 1':>8}{'4 vs caller':>13}   pool's caller")
        for name, pooled, single in checks:
            best_pool = best_one = best_single = float("inf")
            for _ in range(args.repeat):
                proj = new_project()
                proj.max_threads = 1  # one worker process for every node
                t = time.perf_counter()
                pooled(proj)
                best_one = min(best_one, time.perf_counter() - t)
                proj = new_project()
                counts.reset()
                t = time.perf_counter()
                out = pooled(proj)
                best_pool = min(best_pool, time.perf_counter() - t)
                seen = counts.text()
                assert out["success"] and all(not r["errors"] for r in out["stdout"]), out
                proj = new_project()
                t = time.perf_counter()
                # The calling-process road: the same compile first, then one node after another.
                if name != "describe":
                    proj.dbt_compile(nodes, update_manifest=True)
                records = [single(proj, n) for n in nodes]
                best_single = min(best_single, time.perf_counter() - t)
                assert all(not r.to_dict()["errors"] for r in records)
            print(f"{name:<10}{best_pool:>15.1f}{best_one:>15.1f}{best_single:>22.1f}"
                  f"{best_one / best_pool:>7.2f}x{best_single / best_pool:>12.2f}x   {seen}")
    finally:
        cluster.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
