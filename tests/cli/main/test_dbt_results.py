"""What a run through the `dbt` command leaves in the target folder: the results that dbt's later
commands read (`retry`, the `result:` and `source_status:` selectors with `--state`), as dbt alone
would leave them. After a failed run through the program, each later command acts on that run,
never on an older one's results, also where a command of the program that compiles for itself
(the lineage) runs in between."""
from __future__ import annotations

import json
import os
import shutil
import uuid
from pathlib import Path

import pytest

from conftest import envelope, run_cli, run_dbt

PROJECT = {
    "dbt_project.yml": 'name: relay\nversion: "1.0"\nconfig-version: 2\nprofile: relay\n'
                       "models:\n  relay:\n    +materialized: table\n",
    "models/base.sql": "select 1 as id\n",
    "models/beside.sql": "select id from {{ ref('base') }}\n",
    # Fails while FAIL_IT is set; the model below it is then skipped.
    "models/fail_me.sql": "select {% if env_var('FAIL_IT', '') %}no_such_column{% else %}id{% endif %} as id\n"
                          "from {{ ref('base') }}\n",
    "models/after_fail.sql": "select id from {{ ref('fail_me') }}\n",
    "seeds/loads.csv": "id,loaded_at\n1,2024-01-01 00:00:00\n",
    "models/sources.yml": "version: 2\nsources:\n  - name: landing\n    schema: \"{{ target.schema }}\"\n"
                          "    loaded_at_field: loaded_at\n    freshness:\n      warn_after: {count: 36500, period: day}\n"
                          "    tables:\n      - name: loads\n",
}
DUCKDB_PROFILE = "relay:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n      path: relay.duckdb\n      threads: 4\n"
FAILED = {"model.relay.fail_me", "model.relay.after_fail"}


def write_project(root: Path, profile: str) -> Path:
    for name, text in {**PROJECT, "profiles.yml": profile}.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    return root


def program(root: Path, version: str, dialect: str, *args: str, env: dict | None = None) -> dict:
    """`morvalink ARGS` on the project; its envelope."""
    return envelope(run_cli(*args, "--project-dir", root, "--target-dir", root / "target", "--dialect", dialect,
                            "--version", version, cwd=root, env={"DBT_PROFILES_DIR": str(root),
                                                                 "MORVALINK_ANALYTICS_KEY": "", **(env or {})}))


def results(root: Path) -> dict[str, str]:
    """The node statuses of the target folder's run_results.json."""
    doc = json.loads((root / "target" / "run_results.json").read_text())
    return {r["unique_id"]: r["status"] for r in doc["results"]}


# What follows a failed run: each must act on exactly its failed and skipped nodes.
def program_retry(root, version, dialect):
    return program(root, version, dialect, "dbt", "retry")["success"]


def dbt_programs_retry(root, version, dialect):
    run_dbt(root, "retry")
    return True


def result_selector(root, version, dialect):
    return program(root, version, dialect, "dbt", "run", "-s", "result:error+", "--state", str(root / "target"))["success"]


def retry_after_lineage(root, version, dialect):
    """The lineage of the skipped model, whose compiled SQL is missing, compiles it first: the retry
    after it still repeats the user's failed run."""
    compiled = root / "target" / "compiled" / "relay" / "models" / "after_fail.sql"
    compiled.unlink(missing_ok=True)
    out = program(root, version, dialect, "lineage", "model.relay.after_fail")
    assert out["success"] is True, out
    assert compiled.exists()
    return program_retry(root, version, dialect)


FOLLOWERS = {"morvalink dbt retry": program_retry, "dbt retry": dbt_programs_retry,
             "run -s result:error+": result_selector, "lineage, then retry": retry_after_lineage}


def fail_and_follow(root: Path, version: str, dialect: str, followers: list[str]) -> None:
    for name in followers:
        # An older successful run's results stand in the target folder.
        assert set(results(root).values()) == {"success"}, name
        failed = program(root, version, dialect, "dbt", "run", env={"FAIL_IT": "1"})
        assert failed["success"] is False
        assert {n: s for n, s in results(root).items() if n in FAILED} == {
            "model.relay.fail_me": "error", "model.relay.after_fail": "skipped"}, name
        assert FOLLOWERS[name](root, version, dialect) is True, name
        assert results(root) == {n: "success" for n in FAILED}, name


@pytest.mark.parametrize("dialect", ["duckdb", "postgres"])
def test_what_follows_a_failed_run_acts_on_that_run(dialect, tmp_path, request):
    if dialect == "duckdb":
        root = write_project(tmp_path / "relay", DUCKDB_PROFILE)
    else:
        cluster = request.getfixturevalue("pg_cluster")
        root = write_project(tmp_path / "relay", cluster.profile("relay", "relay_" + uuid.uuid4().hex[:10]))
    for step in (["seed"], ["run"]):
        run_dbt(root, *step)
    fail_and_follow(root, "1.8", dialect, list(FOLLOWERS))


def test_the_child_road_leaves_its_results_for_the_result_selector(dbt14_bin, tmp_path, monkeypatch):
    """dbt 1.4, run as a child process: no retry there, but the result: selector reads the run's
    results."""
    monkeypatch.setenv("PATH", f"{dbt14_bin}{os.pathsep}{os.environ['PATH']}")
    root = write_project(tmp_path / "relay", DUCKDB_PROFILE)
    for step in (["seed"], ["run"]):
        run_dbt(root, *step, dbt=str(dbt14_bin / "dbt"))
    fail_and_follow(root, "1.4", "duckdb", ["run -s result:error+"])


def test_source_freshness_leaves_what_source_status_compares(tmp_path):
    root = write_project(tmp_path / "relay", DUCKDB_PROFILE)
    for step in (["seed"], ["source", "freshness"]):
        run_dbt(root, *step)
    shutil.copytree(root / "target", tmp_path / "earlier")
    (root / "seeds" / "loads.csv").write_text("id,loaded_at\n1,2024-06-01 00:00:00\n")
    assert program(root, "1.8", "duckdb", "dbt", "seed")["success"] is True
    assert program(root, "1.8", "duckdb", "dbt", "source", "freshness")["success"] is True
    listed = program(root, "1.8", "duckdb", "dbt", "ls", "-s", "source_status:fresher", "--state",
                     str(tmp_path / "earlier"), "--resource-type", "source", "--output", "name")
    assert listed["success"] is True and "landing.loads" in listed["stdout"], listed


def test_retry_without_earlier_results_and_a_callers_own_json_flag(tmp_path):
    root = write_project(tmp_path / "relay", DUCKDB_PROFILE)
    run_dbt(root, "--no-write-json", "seed")
    out = program(root, "1.8", "duckdb", "dbt", "retry")
    assert out["success"] is False and "Could not find previous run" in out["stdout"] + out["stderr"]
    # The caller's own --no-write-json after the sub-command is taken (dbt refuses it given twice).
    out = program(root, "1.8", "duckdb", "dbt", "run", "-s", "base", "--no-write-json")
    assert out["success"] is True, out
    assert not (root / "target" / "run_results.json").exists()
    out = program(root, "1.8", "duckdb", "dbt", "run", "-s", "base", "--no-cache-selected-only")
    assert out["success"] is True and results(root) == {"model.relay.base": "success"}, out
