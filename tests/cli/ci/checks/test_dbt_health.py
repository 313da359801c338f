"""The dbt health check on a real DuckDB project: four steps in turn, stopping at the first failure."""
from __future__ import annotations

import os
import subprocess
import sys

import pytest

SCRIPT = """
import sys
from morvalink.cli.ci.checks.dbt_health import run_dbt_health_check
from morvalink.cli.dbt.dialect import DBTDialect, DBTVersion
from morvalink.cli.project import DBTProject
run_dbt_health_check(DBTProject(dbt_root_path=sys.argv[1], dialect=DBTDialect("duckdb"), version=DBTVersion("1.8")))
"""

STEPS = ["dbt debug", "dbt deps", "dbt parse", "dbt docs generate"]


def check(project):
    env = dict(os.environ, DBT_SEND_ANONYMOUS_USAGE_STATS="false")
    env.pop("DBT_PROFILES_DIR", None)
    return subprocess.run([sys.executable, "-c", SCRIPT, str(project)], env=env, capture_output=True, text=True)


def announced(stdout):
    return [line for line in stdout.splitlines() if line.startswith(("Running ", "\u2705 ", "\u274c "))]


def test_all_four_steps_succeed(slim):
    _, pr = slim
    proc = check(pr)
    assert proc.returncode == 0, proc.stderr
    expected = []
    for step in STEPS:
        expected += [f"Running {step}...", f"\u2705 {step} successful"]
    assert announced(proc.stdout) == expected
    assert "Running with dbt=1.8" in proc.stdout          # dbt's own output follows each success line
    assert (pr / "target" / "catalog.json").is_file()


@pytest.mark.parametrize("breakage,failing", [
    ("profile", "dbt debug"),
    ("model", "dbt parse"),
])
def test_stops_at_the_first_failing_step(slim, breakage, failing):
    _, pr = slim
    if breakage == "profile":
        (pr / "profiles.yml").write_text("slim_shop:\n  target: dev\n  outputs:\n    dev:\n      type: nosuchadapter\n")
    else:
        (pr / "models" / "customer_orders.sql").write_text("select {{ broken( }}\n")
    proc = check(pr)
    assert proc.returncode == 1
    assert proc.stderr.rstrip().endswith(f"Exception: {failing} failed")
    ran = STEPS[:STEPS.index(failing)]
    expected = []
    for step in ran:
        expected += [f"Running {step}...", f"\u2705 {step} successful"]
    expected += [f"Running {failing}...", f"\u274c {failing} failed"]
    assert announced(proc.stdout) == expected
    # After the failure line: dbt's standard output, then its standard error, each as printed lines.
    assert proc.stdout.split(f"\u274c {failing} failed\n", 1)[1].strip()
