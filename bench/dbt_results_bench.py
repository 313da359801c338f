"""What leaving a run's results in the target folder costs `morvalink dbt run` on a synthetic
project of N models (1,000 by default; bench/gen_project.py), on DuckDB and built.

Each run is a process of its own that runs dbt in process through the project's methods (the road
of `morvalink dbt ...`), on one build, in three ways:
  - no JSON: "--no-write-json", the line every `dbt` command got before (nothing left for retry);
  - dbt writes JSON: no flag; dbt writes run_results.json, manifest.json and the rest, as it does
    alone (what run, build, seed, snapshot, test, compile, clone, run-operation, docs generate,
    retry and source freshness now get);
  - result object: "--no-write-json", then run_results.json written from dbt's own result object
    of the run, the manifest left as it was.
The ways take turns round by round, each round starting one way later (A B C, B C A, ...). Prints,
per command, the minimum, median and maximum wall time of each way, its median CPU time, its median
wall time against no JSON's and the median of its round-by-round ratios to no JSON. Nothing is
asserted; every run must succeed.

    python bench/dbt_results_bench.py                          # 1,000 models
    python bench/dbt_results_bench.py --models 200 --rounds 3 --large-rounds 1
"""
from __future__ import annotations

import json
import os
import shutil
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import gen_project  # noqa: E402  (a sibling script)
from dbt_cache_bench import bench_arguments, report, time_ways  # noqa: E402

# One dbt run in a process of its own, in the way named by its second argument.
DRIVER = """
import json, sys
from morvalink.cli.project import DBTProject
root, way, words = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
project = DBTProject(root, "duckdb", "1.8", target_path=root + "/target")
if way == "result object":
    stdout, stderr, ok, result = project.dbt_runner(project.generate_run_dbt_command(words))
    result.write(project.run_results_path)
else:
    stdout, stderr, ok = project.run_dbt_command(words, write_json=way == "dbt writes JSON")
if not ok:
    sys.exit(stdout[-3000:] + stderr[-3000:])
"""
WAYS = ["no JSON", "dbt writes JSON", "result object"]


def main(argv=None) -> int:
    args = bench_arguments(__doc__, argv)

    built, took = gen_project.ensure_project(args.models, args.out)
    if took is not None:
        print(f"built the {args.models}-model project in {took:.1f} s")
    root = args.out / "results_bench" / f"project_{args.models}"
    if root.exists():
        shutil.rmtree(root)
    shutil.copytree(built, root, ignore=shutil.ignore_patterns("logs"))
    env = dict(os.environ, DBT_SEND_ANONYMOUS_USAGE_STATS="false", DO_NOT_TRACK="1")
    print(f"load average at the start: {' '.join(f'{x:.1f}' for x in os.getloadavg())}, {os.cpu_count()} cores")
    one_model = sorted((root / "models" / "layer_08").glob("*.sql"))[0].stem
    plan = [(f"{args.models} models: dbt run -s {one_model}", ["run", "-s", one_model], args.rounds),
            (f"{args.models} models: dbt run", ["run"], args.large_rounds)]
    for title, command, rounds in plan:
        ways = {way: [sys.executable, "-c", DRIVER, str(root), way, json.dumps(command)] for way in WAYS}
        report(f"{title} ({rounds} rounds)", time_ways(root, rounds, env, ways), width=15)
    return 0


if __name__ == "__main__":
    sys.exit(main())
