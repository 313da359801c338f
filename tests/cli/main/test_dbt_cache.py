"""The `dbt` command on projects whose relations already exist: while dbt's threads replace
relations of one schema, dbt's relation cache stays whole, so "Cache inconsistency detected" never
ends a run of the program. Beside it runs a control, the dbt program with --no-populate-cache (dbt
fills the cache from whichever thread first asks for a schema), which shows the fault now and then:
the test holds only once the control has shown it."""
from __future__ import annotations

import shutil
import subprocess
import uuid
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from conftest import DBT, built_project, dbt_env, envelope, run_cli

CACHE_ERROR = "Cache inconsistency detected"
AT_ONCE = 4  # runs of each side at the same time
CONTROL_CAP = 240  # the control shows the fault within this many runs


def program_run(project: Path, dialect: str) -> tuple[bool, str]:
    """`morvalink dbt run` on the project: (whether it showed the fault, what it printed)."""
    out = envelope(run_cli("dbt", "run", "--project-dir", project, "--target-dir", project / "target", "--dialect",
                           dialect, "--version", "1.8", cwd=project, env={"DBT_PROFILES_DIR": str(project)}))
    fault = CACHE_ERROR in out["stdout"]
    assert out["success"] is True or fault, out
    return fault, out["stdout"]


def control_run(project: Path) -> bool:
    """The dbt program with --no-populate-cache on the project: whether it showed the fault."""
    proc = subprocess.run([DBT, "--no-populate-cache", "run"], cwd=project, env=dbt_env(project),
                          capture_output=True, text=True)
    return CACHE_ERROR in proc.stdout


def side_by_side(program_copies: list[Path], control_copies: list[Path], dialect: str, program_runs_wanted: int):
    """Rounds of runs, every copy of each side at once, until the program has run as often as wanted
    and the control has shown the fault (within CONTROL_CAP runs; the control rests once it has);
    the program never may."""
    program_runs = control_runs = control_faults = 0
    with ThreadPoolExecutor(len(program_copies) + len(control_copies)) as pool:
        while program_runs < program_runs_wanted or not control_faults:
            assert control_runs < CONTROL_CAP, f"the control showed no fault in {control_runs} runs: nothing was tested"
            ours = [pool.submit(program_run, p, dialect) for p in program_copies]
            theirs = [] if control_faults else [pool.submit(control_run, p) for p in control_copies]
            control_faults += sum(f.result() for f in theirs)
            control_runs += len(theirs)
            for f in ours:
                fault, text = f.result()
                assert not fault, f"the program's run {program_runs + 1} lost dbt's relation cache:\n{text[-3000:]}"
                program_runs += 1


def copies(built: Path, dest: Path, count: int) -> list[Path]:
    made = []
    for k in range(count):
        made.append(dest / f"copy_{k}")
        shutil.copytree(built, made[-1])
    return made


# On PostgreSQL: the example's shape (views over raw data, tables over the views, in one schema) in
# SQL that PostgreSQL reads, eight of each and eight threads; each copy builds into a schema of its
# own.
PG_PROJECT = {
    "dbt_project.yml": 'name: fleet\nversion: "1.0"\nconfig-version: 2\nprofile: fleet\n'
                       "models:\n  fleet:\n    +materialized: table\n    staging:\n      +materialized: view\n",
    **{f"models/staging/stg_{k}.sql": "select g as id, g % 7 as grp from generate_series(1, 50) as g\n"
       for k in range(8)},
    **{f"models/summary_{k}.sql": f"select grp, count(*) as items from {{{{ ref('stg_{k}') }}}} group by grp\n"
       for k in range(8)},
}


def pg_copies(cluster, dest: Path, count: int) -> list[Path]:
    """COUNT copies of the PostgreSQL project, each built once into its own schema of the cluster."""
    made = []
    for k in range(count):
        root = dest / f"copy_{k}"
        for name, text in PG_PROJECT.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        (root / "profiles.yml").write_text(cluster.profile("fleet", "fleet_" + uuid.uuid4().hex[:10], threads=8))
        made.append(root)
    with ThreadPoolExecutor(count) as pool:
        for proc in pool.map(lambda r: subprocess.run([DBT, "run"], cwd=r, env=dbt_env(r), capture_output=True,
                                                      text=True), made):
            assert proc.returncode == 0, proc.stdout + proc.stderr
    return made


# (warehouse, runs of the program at the least): with today's dbt and the control's flag, the fault
# shows in about 1 run in 16 of the example at 4 runs at a time, and in about 1 run in 2 of the
# PostgreSQL project, so a program that kept that flag would fail nearly always.
@pytest.mark.parametrize("dialect,program_runs", [("duckdb", 64), ("postgres", 24)])
def test_repeated_runs_keep_the_relation_cache_whole(dialect, program_runs, built_root, tmp_path, request):
    if dialect == "duckdb":
        made = copies(built_project("ferryline", built_root), tmp_path, 2 * AT_ONCE)
    else:
        made = pg_copies(request.getfixturevalue("pg_cluster"), tmp_path, 2 * AT_ONCE)
    side_by_side(made[:AT_ONCE], made[AT_ONCE:], dialect, program_runs)
