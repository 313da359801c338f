"""How long an interrupted warehouse check takes to end, and what it leaves, on a private PostgreSQL
cluster: `preview` of three models whose queries sleep for ten minutes.

    .venv/bin/python bench/interruption_bounds.py [--runs 40] [--parallel 8] [--python PY ...]

Two schedules, each run many times, several at a time (a loaded machine is where the faults show):

- early: one signal (SIGINT, SIGTERM or SIGHUP, to the program or to its whole process group) at a
  moment 0.5 to 1.6 s after the start, while the command imports dbt and opens the project;
- killed: once the three queries run, the command's process stopped alone (SIGSTOP), then SIGTERM to
  the program: the supervisor has to kill the command at its bound.

For each interpreter given (another build's virtual environment, to put two builds side by side) it
prints the seconds from the signal to the program's end (min / median / max), and how many runs
ended otherwise than with status 1 and "Aborted." alone, left a query running on the server, or
left a temporary macro or result file in the project. Nothing is asserted."""
from __future__ import annotations

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import uuid
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
from cli.preview.test_interrupt import on_server, running  # noqa: E402
from interruptions import Run, Sig, wait_for  # noqa: E402
from pg_cluster import PgCluster  # noqa: E402

EARLY = [Sig("SIGINT", group=True), Sig("SIGTERM", group=True), Sig("SIGHUP", group=True), Sig("SIGHUP"),
         Sig("SIGTERM")]


def build_project(cluster: PgCluster, work: Path) -> Path:
    project = work / "pg_shop"
    shutil.copytree(ROOT / "tests" / "fixtures" / "pg_shop", project)
    (project / "profiles.yml").write_text(cluster.profile("pgshop", "s_" + uuid.uuid4().hex[:10]))
    dbt = str(Path(sys.executable).with_name("dbt"))
    env = dict(os.environ, DBT_PROFILES_DIR=str(project), DBT_SEND_ANONYMOUS_USAGE_STATS="false")
    for step in (["seed"], ["run"], ["docs", "generate"]):
        subprocess.run([dbt, *step], cwd=project, env=env, check=True, capture_output=True)
    return project


def one_run(cluster: PgCluster, built: Path, python: str, schedule: str, n: int) -> dict:
    work = Path(tempfile.mkdtemp(prefix="ibench-"))
    try:
        project = work / "pg_shop"
        shutil.copytree(built, project)
        marker = "slow_" + uuid.uuid4().hex[:10]
        nodes = []
        for i in range(3):
            (project / "models" / f"{marker}_{i}.sql").write_text(f"select pg_sleep(600) as {marker}\n")
            nodes.append(f"model.pgshop.{marker}_{i}")
        env = dict(os.environ, DBT_PROFILES_DIR=str(project), MORVALINK_LOG_TOKEN="", DO_NOT_TRACK="1",
                   DBT_SEND_ANONYMOUS_USAGE_STATS="false")
        env.pop("DBT_TARGET_PATH", None)
        args = ["preview", *nodes, "--project-dir", project, "--target-dir", project / "target", "--dialect",
                "postgres", "--version", "1.8"]
        run = Run(args, cwd=project, env=env, tmp_path=work, python=python)
        if schedule == "early":
            time.sleep(random.uniform(0.5, 1.6))
            signals = [EARLY[n % len(EARLY)]]
        else:
            wait_for(lambda: running(cluster, marker) == 3 or not run.alive(), "the queries to run")
            signals = [Sig("SIGSTOP", command=True), Sig("SIGTERM", 0.05)]
        result = run.interrupt(signals)
        time.sleep(1.0)  # the server sees a cancelled backend idle a moment later
        left = running(cluster, marker)
        if left:
            on_server(cluster, "select count(pg_terminate_backend(pid)) from pg_stat_activity where query like %s "
                      "and pid <> pg_backend_pid()", f"%{marker}%")
        files = list((project / "macros").glob("*.morvalink.sql")) + list((project / "target").glob("preview_*.json"))
        return {"seconds": result.seconds, "clean": result.returncode == 1 and result.stderr == "Aborted.\n",
                "queries": left, "files": len(files), "stderr": result.stderr[-300:]}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=40, help="runs of each schedule")
    parser.add_argument("--parallel", type=int, default=8)
    parser.add_argument("--python", nargs="+", default=[sys.executable])
    parser.add_argument("--schedules", nargs="+", default=["early", "killed"])
    opts = parser.parse_args()
    print(f"load average at the start: {os.getloadavg()[0]:.1f}")
    cluster = PgCluster().start()
    try:
        built = build_project(cluster, Path(tempfile.mkdtemp(prefix="ibench-built-")))
        for schedule in opts.schedules:
            for python in opts.python:
                with ThreadPoolExecutor(opts.parallel) as pool:
                    results = list(pool.map(lambda n: one_run(cluster, built, python, schedule, n), range(opts.runs)))
                seconds = [r["seconds"] for r in results]
                print(f"{schedule:6} {python}: {len(results)} runs, seconds to the end "
                      f"{min(seconds):.2f} / {statistics.median(seconds):.2f} / {max(seconds):.2f}; "
                      f"not status 1 with 'Aborted.' alone: {sum(not r['clean'] for r in results)}, "
                      f"a query left running: {sum(r['queries'] > 0 for r in results)}, "
                      f"files left: {sum(r['files'] > 0 for r in results)}", flush=True)
    finally:
        cluster.stop()


if __name__ == "__main__":
    main()
