"""An interruption stops the DuckDB query that a command runs in its own process (through dbt's
in-process runner): the command ends at once, not when the query would have ended."""
from __future__ import annotations

import os
import signal

import pytest

from interruptions import Run, processes_with, wait_for
from stand_ins import command_env

# A model whose query keeps DuckDB busy for about a minute.
LONG_QUERY = "select sum(hash(i*7+1)) as n from range(4000000000) t(i)"
LONG_MODEL = "{{ config(materialized='table') }}\n" + LONG_QUERY + "\n"

# A Python model (dbt runs it in a thread of its own) that starts the long query only once the test
# releases it, after the interruption: dbt's own cancel of its connections has come and gone by then.
LATE_QUERY_MODEL = f'''
import os
import time


def model(dbt, session):
    marker = os.environ["LATE_QUERY_MARKER"]
    open(marker, "w").close()
    while not os.path.exists(marker + ".release"):
        time.sleep(0.05)
    session.execute("{LONG_QUERY}").fetchall()
    return session.sql("select 1 as x")
'''

# Seconds from the signal to the command's end: below the 4-second grace that a step which does
# not return is given, so the query itself was stopped.
BOUND = 3.0


def cpu_seconds(run: Run) -> float:
    """CPU time the run's processes have used, their threads included."""
    used = 0
    for pid in processes_with(run.marker):
        try:
            fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        used += int(fields[11]) + int(fields[12])
    return used / os.sysconf("SC_CLK_TCK")


def wait_for_the_query(run: Run, log, seconds: float = 0.5) -> None:
    """Waits until dbt has sent the long query (its debug log names it) and the process has then
    worked `seconds` of CPU time on it."""
    wait_for(lambda: not run.alive() or (log.exists() and "range(4000000000)" in log.read_text()),
             "the long query to start")
    assert run.alive(), run.proc.communicate()
    start = cpu_seconds(run)
    wait_for(lambda: not run.alive() or cpu_seconds(run) > start + seconds, "the query to work")
    assert run.alive(), run.proc.communicate()


COMMANDS = {
    "preview": ["preview", "model.shop.long_q"],
    "dbt run": ["dbt", "run", "-s", "long_q"],
}


@pytest.mark.parametrize("sig", ["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("command", COMMANDS)
def test_an_interruption_stops_the_duckdb_query_at_once(project_copy, tmp_path, command, sig):
    root = project_copy("proj_shop")
    (root / "models" / "long_q.sql").write_text(LONG_MODEL)
    run = Run(duckdb_args(root, *COMMANDS[command]), cwd=root, env=project_env(root), tmp_path=tmp_path)
    wait_for_the_query(run, root / "logs" / "dbt.log")
    run.interrupt([sig]).assert_clean(BOUND)


def test_a_query_that_starts_after_the_interruption_is_stopped_too(project_copy, tmp_path):
    root = project_copy("proj_shop")
    (root / "models" / "long_q.py").write_text(LATE_QUERY_MODEL)
    marker = tmp_path / "model-started"
    run = Run(duckdb_args(root, "dbt", "run", "-s", "long_q"), cwd=root,
              env=project_env(root, LATE_QUERY_MARKER=str(marker)), tmp_path=tmp_path)
    wait_for(lambda: marker.exists() or not run.alive(), "the model to start")
    assert run.alive(), run.proc.communicate()
    run.proc.send_signal(signal.SIGINT)
    (tmp_path / "model-started.release").touch()
    run.interrupt([]).assert_clean(BOUND)


def duckdb_args(root, *command) -> list:
    return [*command, "--project-dir", root, "--target-dir", root / "target", "--dialect", "duckdb",
            "--version", "1.8"]


def project_env(root, **extra: str) -> dict:
    return command_env({"DBT_PROFILES_DIR": str(root), **extra}, drop=("DBT_TARGET_PATH",))
