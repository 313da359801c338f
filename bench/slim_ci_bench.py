"""Slim CI overhead: `python -m morvalink slim-ci` for a one-model change in a synthetic project of N
models (200 by default) against the bare `dbt build -s state:modified+ --defer --state` of the same
change, in the same run.

Set-up (bench/out/slim_N, git-ignored): the synthetic project of bench/gen_project.py, built once with
dbt, becomes the main copy; its DuckDB file moves beside it and both copies' profiles point at it, so
deferral reads unchanged parents from the main schema. The pull-request copy changes one model of the
first layer (a comment line: dbt's checksum differs, so it and its descendants are modified).

Each round runs both, alternating, from a fresh target directory (a full parse each time, as in CI):
  - slim-ci: the command, building into the schema "pr_slim";
  - bare: the dbt program with --defer --state main/target and a profiles.yml whose schema is
    "pr_bare", writing into its own target directory.
Prints the median and best wall and CPU time of each and the ratio slim-ci / bare (target: 1.3 at most).

    python bench/slim_ci_bench.py                  # N = 200, 5 rounds
    python bench/slim_ci_bench.py --models 100 --rounds 3
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import gen_project  # noqa: E402  (a sibling script)
from lineage_bench import measure  # noqa: E402

TARGET_RATIO = 1.3

PROFILE = """{project}:
  target: dev
  outputs:
    dev:
      type: duckdb
      path: {db}
      schema: {schema}
      threads: 8
"""


def prepare(n: int, out: Path) -> tuple[Path, Path, Path, str]:
    """(main, pr, bare profiles dir, changed model id) under OUT/slim_N, made from the built project."""
    built, took = gen_project.ensure_project(n, out)
    if took is not None:
        print(f"built the {n}-model project in {took:.1f} s")
    work = out / f"slim_{n}"
    if work.exists():
        shutil.rmtree(work)
    main = work / "main"
    shutil.copytree(built, main, ignore=shutil.ignore_patterns("logs", "*.duckdb*"))
    db = work / "warehouse.duckdb"
    shutil.copy2(built / f"{gen_project.DATABASE}.duckdb", db)
    profile = PROFILE.format(project=gen_project.PROJECT, db=db, schema="main")
    (main / "profiles.yml").write_text(profile)
    pr = work / "pr"
    shutil.copytree(main, pr, ignore=shutil.ignore_patterns("target", "logs"))
    bare = work / "bare_profiles"
    bare.mkdir()
    (bare / "profiles.yml").write_text(profile.replace("schema: main", "schema: pr_bare"))
    changed = sorted((pr / "models" / "layer_01").glob("*.sql"))[0]
    changed.write_text("-- changed in the pull request\n" + changed.read_text())
    return main, pr, bare, f"model.{gen_project.PROJECT}.{changed.stem}"


def built_models(target: Path) -> list[str]:
    results = json.loads((target / "run_results.json").read_bytes())["results"]
    return sorted(r["unique_id"] for r in results if r["unique_id"].startswith("model."))


def summary(runs: list[dict]) -> str:
    walls = [r["wall"] for r in runs]
    cpus = [r["cpu"] for r in runs]
    return (f"wall median {statistics.median(walls):6.2f} s (best {min(walls):6.2f}), "
            f"cpu median {statistics.median(cpus):6.2f} s, peak {max(r['peak_mb'] for r in runs):5.0f} MB")


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--models", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--out", type=Path, default=gen_project.OUT)
    args = ap.parse_args(argv)

    main_dir, pr, bare_profiles, changed = prepare(args.models, args.out)
    env = dict(os.environ, DBT_SEND_ANONYMOUS_USAGE_STATS="false", DO_NOT_TRACK="1")
    env.pop("DBT_PROFILES_DIR", None)
    slim_target, bare_target = pr / "target", pr / "target_bare"
    slim_cmd = [sys.executable, "-m", "morvalink", "slim-ci", "--project-dir", str(pr), "--target-dir",
                str(slim_target), "--artifacts-dir-main", str(main_dir / "target"), "--dialect", "duckdb",
                "--version", "1.8", "--pr-id", "pr_slim"]
    bare_cmd = [gen_project.DBT, "build", "-s", "state:modified+", "--defer", "--state", str(main_dir / "target"),
                "--target-path", str(bare_target), "--profiles-dir", str(bare_profiles)]

    slim_runs, bare_runs = [], []
    for _ in range(args.rounds):
        for target, cmd, runs in ((slim_target, slim_cmd, slim_runs), (bare_target, bare_cmd, bare_runs)):
            shutil.rmtree(target, ignore_errors=True)
            run = measure(cmd, pr, env)
            if run["rc"] != 0:
                print(run["stdout"][-3000:], run["stderr"][-3000:])
                return 1
            runs.append(run)
    assert json.loads(slim_runs[-1]["stdout"])["success"] is True
    slim_models, bare_models = built_models(slim_target), built_models(bare_target)
    assert slim_models == bare_models and changed in slim_models, (slim_models, bare_models)

    ratio = statistics.median(r["wall"] for r in slim_runs) / statistics.median(r["wall"] for r in bare_runs)
    cpu_ratio = statistics.median(r["cpu"] for r in slim_runs) / statistics.median(r["cpu"] for r in bare_runs)
    print(f"{args.models}-model project, one changed model ({changed}), {len(slim_models)} models rebuilt, "
          f"{args.rounds} rounds")
    print(f"  slim-ci : {summary(slim_runs)}")
    print(f"  bare dbt: {summary(bare_runs)}")
    print(f"  slim-ci / bare: wall {ratio:.2f}x, cpu {cpu_ratio:.2f}x (target at most {TARGET_RATIO}x: "
          f"{'met' if ratio <= TARGET_RATIO else 'NOT met'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
