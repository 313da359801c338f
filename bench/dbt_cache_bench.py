"""dbt's relation cache: what each way of filling it costs a dbt run through the package, on the
example project and on a synthetic project of N models (1,000 by default), both on DuckDB and built.

Each run is a process of its own that calls the project's `run_dbt_command` (the road of
`morvalink dbt ...`, dbt in process) with the cache left to the words of the command, so the three
ways are timed on one build:
  - no-populate: "--no-populate-cache" (dbt lists a schema when a thread first asks for it);
  - selected-only: "--cache-selected-only" (the selected nodes' schemas listed before the first node);
  - dbt default: no flag (every schema of the project's nodes listed before the first node).
The ways take turns round by round, each round starting one way later (A B C, B C A, ...), so a
machine that slows down or speeds up weighs on each alike. Prints, per project and command, the
minimum, median and maximum wall time of each way, its median CPU time (the process and its
children), and its median wall time against no-populate's. Nothing is asserted; every run must
succeed.

    python bench/dbt_cache_bench.py                       # the example and 1,000 models
    python bench/dbt_cache_bench.py --models 200 --rounds 3 --large-rounds 2
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import gen_project  # noqa: E402  (a sibling script)
from lineage_bench import measure  # noqa: E402

EXAMPLE = HERE.parent / "examples" / "ferryline"
WAYS = {"no-populate": ["--no-populate-cache"], "selected-only": ["--cache-selected-only"], "dbt default": []}

# One dbt run in a process of its own: the cache flag stands in the words (dbt_cache=True adds none).
DRIVER = """
import json, sys
from morvalink.cli.project import DBTProject
root, words = sys.argv[1], json.loads(sys.argv[2])
project = DBTProject(root, "duckdb", "1.8", target_path=root + "/target")
stdout, stderr, ok = project.run_dbt_command(words, dbt_cache=True)
if not ok:
    sys.exit(stdout[-3000:] + stderr[-3000:])
"""


def dbt_program(root: Path, *args: str) -> None:
    env = dict(os.environ, DBT_PROFILES_DIR=str(root), DBT_SEND_ANONYMOUS_USAGE_STATS="false", DO_NOT_TRACK="1")
    subprocess.run([gen_project.DBT, *args], cwd=root, env=env, check=True, capture_output=True)


def prepare(models: int, out: Path) -> dict[str, Path]:
    """Private copies under OUT/cache_bench of the example (seeded and run) and of the synthetic
    project (bench/gen_project.py, built there once), each with its DuckDB file."""
    work = out / "cache_bench"
    if work.exists():
        shutil.rmtree(work)
    work.mkdir(parents=True)
    example = work / "ferryline"
    shutil.copytree(EXAMPLE, example, ignore=shutil.ignore_patterns("target", "logs", "*.duckdb"))
    for step in ("seed", "run"):
        dbt_program(example, step)
    built, took = gen_project.ensure_project(models, out)
    if took is not None:
        print(f"built the {models}-model project in {took:.1f} s")
    large = work / f"project_{models}"
    shutil.copytree(built, large, ignore=shutil.ignore_patterns("logs"))
    return {"example (ferryline)": example, f"{models} models": large}


def time_ways(root: Path, rounds: int, env: dict, ways: dict[str, list[str]]) -> dict[str, list[dict]]:
    """Runs each way's command line (a process of its own, in ROOT) once a round, the ways taking
    turns and each round starting one way later (A B C, B C A, ...), so that a machine or a
    warehouse file that slows down as the runs go on weighs on each alike; every run must succeed.
    The runs of each way, round by round."""
    names = list(ways)
    runs: dict[str, list[dict]] = {way: [] for way in ways}
    for k in range(rounds):
        for way in names[k % len(names):] + names[:k % len(names)]:
            run = measure(ways[way], root, env)
            if run["rc"] != 0:
                raise SystemExit(f"{way} failed in {root}:\n{run['stdout'][-3000:]}\n{run['stderr'][-3000:]}")
            runs[way].append(run)
    return runs


def report(title: str, runs: dict[str, list[dict]], width: int = 13) -> None:
    """Per way: wall min / median / max, median CPU, and median wall against the first way's; then,
    for each later way, the median of its wall ratios to the first way's, round by round."""
    first = next(iter(runs))
    base = statistics.median(r["wall"] for r in runs[first])
    print(title)
    for way, rs in runs.items():
        walls = sorted(r["wall"] for r in rs)
        median = statistics.median(walls)
        paired = ""
        if way != first:
            ratios = sorted(r["wall"] / b["wall"] for r, b in zip(rs, runs[first]))
            paired = f"   paired {statistics.median(ratios):4.2f} ({ratios[0]:4.2f}-{ratios[-1]:4.2f})"
        print(f"  {way:{width}s} wall min {walls[0]:7.2f}  median {median:7.2f}  max {walls[-1]:7.2f} s"
              f"   cpu median {statistics.median(r['cpu'] for r in rs):7.2f} s   {median / base:5.2f}x{paired}")


def bench_arguments(doc: str, argv=None) -> argparse.Namespace:
    """The options of the dbt-run benchmarks: the synthetic project's size, the rounds of short runs
    and of whole runs of it, and the folder of built projects."""
    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    ap.add_argument("--models", type=int, default=1000, help="models of the synthetic project")
    ap.add_argument("--rounds", type=int, default=7, help="rounds of the short runs (one model; the example)")
    ap.add_argument("--large-rounds", type=int, default=3, help="rounds of whole runs of the synthetic project")
    ap.add_argument("--out", type=Path, default=gen_project.OUT)
    return ap.parse_args(argv)


def main(argv=None) -> int:
    args = bench_arguments(__doc__, argv)

    projects = prepare(args.models, args.out)
    env = dict(os.environ, DBT_SEND_ANONYMOUS_USAGE_STATS="false", DO_NOT_TRACK="1")
    print(f"load average at the start: {' '.join(f'{x:.1f}' for x in os.getloadavg())}, {os.cpu_count()} cores")
    (example_name, example), (large_name, large) = projects.items()
    one_model = sorted((large / "models" / "layer_08").glob("*.sql"))[0].stem
    plan = [
        (f"{example_name}: dbt run", example, ["run"], args.rounds),
        (f"{example_name}: dbt build", example, ["build"], args.rounds),
        (f"{large_name}: dbt run -s {one_model}", large, ["run", "-s", one_model], args.rounds),
        (f"{large_name}: dbt run", large, ["run"], args.large_rounds),
    ]
    for title, root, command, rounds in plan:
        ways = {way: [sys.executable, "-c", DRIVER, str(root), json.dumps([*flags, *command])]
                for way, flags in WAYS.items()}
        report(f"{title} ({rounds} rounds)", time_ways(root, rounds, env, ways))
    return 0


if __name__ == "__main__":
    sys.exit(main())
