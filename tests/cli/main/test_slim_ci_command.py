"""The slim-ci command end to end: options, usage errors about --pr-id, the schema name used as it
stands, the dbt 1.4 child-process road, and the user's profiles.yml through kills mid-build."""
from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import duckdb
import pytest

from conftest import envelope, run_cli
from cli.ci.conftest import (CHANGED_CUSTOMER_ORDERS, build_main, built_slim, built_slim14, copies,  # noqa: F401
                             slim, slim_ci_args)


def test_signature_in_the_documented_order():
    import inspect
    from morvalink.cli.main import slim_ci
    params = inspect.signature(slim_ci).parameters
    assert list(params) == ["project_dir", "target_dir", "artifacts_dir_main", "dialect", "version", "pr_id",
                            "retry", "artifacts_dir_last_run"]
    assert params["retry"].default.default is False and params["artifacts_dir_last_run"].default.default is None


@pytest.mark.parametrize("pr_id,dialect,message", [
    ("", "duckdb", "Missing option '--pr-id'"),
    ("pr 1; drop schema main", "duckdb", "Not a valid duckdb schema name"),
    ("pr\"1", "postgres", "Not a valid postgres schema name"),
    ("pr-1", "bigquery", "Not a valid bigquery schema name"),
    ("x" * 64, "postgres", "at most 63 characters"),
    ("1pr", "snowflake", "begin with a letter"),
])
def test_bad_pr_ids_are_usage_errors_before_anything_runs(slim, pr_id, dialect, message):
    main, pr = slim
    profiles = (pr / "profiles.yml").read_bytes()
    args = slim_ci_args(main, pr, pr_id)
    args[args.index("duckdb")] = dialect
    proc = run_cli(*args)
    assert proc.returncode == 2 and proc.stdout == "", proc.stderr
    assert message in " ".join(re.sub("[\u2500-\u257f]", " ", proc.stderr).split())   # the framework boxes it
    assert not (pr / "target").exists() and (pr / "profiles.yml").read_bytes() == profiles


def test_a_pr_id_with_dash_and_dot_is_the_schema_unchanged(slim):
    main, pr = slim
    (pr / "models" / "customer_orders.sql").write_text(CHANGED_CUSTOMER_ORDERS)
    out = envelope(run_cli(*slim_ci_args(main, pr, "pr-7.x")))
    assert out["success"] is True, out
    with duckdb.connect(str(main.parent / "warehouse.duckdb"), read_only=True) as con:
        schemas = {r[0] for r in con.execute("select table_schema from information_schema.tables").fetchall()}
    assert "pr-7.x" in schemas and "morvalink_ci_pr_7_x" not in schemas


def test_errors_escape_with_status_1_and_nothing_on_stdout(slim, tmp_path):
    main, pr = slim
    proc = run_cli(*slim_ci_args(main, tmp_path / "nowhere", "pr_1"))
    assert proc.returncode == 1 and proc.stdout == ""
    assert "Project path do not exist" in proc.stderr


# Runs until the file named by SLOW_MODEL_RELEASE exists (at most 60 s): dbt lets a running
# Python model finish before it stops on an interruption.
SLOW_MODEL = """\
import os
import time

def model(dbt, session):
    for _ in range(300):
        if os.path.exists(os.environ.get("SLOW_MODEL_RELEASE", "")):
            break
        time.sleep(0.2)
    return session.sql("select 1 as id")
"""


def private_dirs(root):
    """The private profiles folders under `root`, however deep the run's temporary folder puts them."""
    return [p.relative_to(root) for p in Path(root).rglob("morvalink-profiles-*")]


# SIGTERM, SIGHUP and SIGQUIT interrupt the command as Ctrl-C does (status 1); SIGKILL ends it on
# the spot.
@pytest.mark.parametrize("signame,status", [("SIGTERM", 1), ("SIGHUP", 1), ("SIGQUIT", 1),
                                            ("SIGKILL", -signal.SIGKILL)])
def test_killed_mid_build_leaves_profiles_byte_identical(slim, tmp_path, signame, status):
    main, pr = slim
    profiles = (pr / "profiles.yml").read_bytes()
    (pr / "models" / "slow.py").write_text(SLOW_MODEL)
    private_root = tmp_path / "tmp"
    private_root.mkdir()
    release = tmp_path / "release"
    env = dict(os.environ, TMPDIR=str(private_root), DBT_SEND_ANONYMOUS_USAGE_STATS="false",
               SLOW_MODEL_RELEASE=str(release))
    proc = subprocess.Popen([sys.executable, "-m", "morvalink", *map(str, slim_ci_args(main, pr, "pr_k"))],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # dbt is running the slow model once its log names it as started.
        deadline = time.monotonic() + 120
        log = pr / "logs" / "dbt.log"
        while time.monotonic() < deadline:
            if log.exists() and "slim_shop.slow" in log.read_text(errors="replace") and private_dirs(private_root):
                break
            time.sleep(0.2)
        else:
            pytest.fail("the build did not reach the slow model")
        time.sleep(0.5)
        [private] = private_dirs(private_root)
        assert b"schema: pr_k" in (private_root / private / "profiles.yml").read_bytes()
        proc.send_signal(getattr(signal, signame))
        time.sleep(0.5)
        release.write_text("")
        assert proc.wait(timeout=60) == status
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert (pr / "profiles.yml").read_bytes() == profiles
    if status == 1:
        assert b"Aborted" in proc.stderr.read()
    assert proc.stdout.read() == b""
    if signame != "SIGKILL":
        assert private_dirs(private_root) == []


def test_slim_ci_on_the_dbt_1_4_child_process_road(built_slim14, dbt14_bin, tmp_path, monkeypatch):
    monkeypatch.delenv("DBT_PROFILES_DIR", raising=False)
    main, pr = copies(built_slim14, tmp_path / "w")
    profiles = (pr / "profiles.yml").read_bytes()
    (pr / "models" / "customer_orders.sql").write_text(CHANGED_CUSTOMER_ORDERS)
    env = {"PATH": f"{dbt14_bin}:{os.environ['PATH']}"}
    out = envelope(run_cli(*slim_ci_args(main, pr, "pr_14", "1.4", "--retry"), env=env))
    assert out["success"] is True, out
    assert "Running with dbt=1.4" in out["stdout"]
    run_results = json.loads((pr / "target" / "run_results.json").read_text())
    models = {r["unique_id"] for r in run_results["results"] if r["unique_id"].startswith("model.")}
    assert models == {"model.slim_shop.customer_orders", "model.slim_shop.top_customers"}
    assert run_results["args"]["state"] == str(main / "target")     # --retry has no effect before dbt 1.6
    run_sql = (pr / "target" / "run" / "slim_shop" / "models" / "customer_orders.sql").read_text()
    assert '"main"."stg_orders"' in run_sql
    assert (pr / "profiles.yml").read_bytes() == profiles
    query = ("import duckdb, sys; con = duckdb.connect(sys.argv[1], read_only=True); print(sorted(r[0] for r in "
             "con.execute(\"select table_name from information_schema.tables where table_schema='pr_14'\").fetchall()))")
    seen = subprocess.run([str(dbt14_bin / "python"), "-c", query, str(main.parent / "warehouse.duckdb")],
                          capture_output=True, text=True, check=True).stdout
    assert seen.strip() == "['customer_orders', 'top_customers']"


# A target chosen through Jinja, as CI jobs often do, and a password that dbt reads from the
# environment: the model below keeps, in the CI schema, the profiles.yml that dbt read for the
# build.
JINJA_PROFILES = """\
slim_shop:
  target: "{{ env_var('SLIM_TARGET', 'dev') }}"
  outputs:
    dev:
      type: duckdb
      path: ../warehouse.duckdb
      schema: main
    ci:
      type: duckdb
      path: ../warehouse.duckdb
      schema: main
      password: "{{ env_var('SLIM_PASSWORD') }}"
"""
PROFILES_SEEN = "select content from read_text('{{ flags.PROFILES_DIR }}/profiles.yml')\n"


def test_a_target_chosen_with_jinja(slim):
    import yaml
    main, pr = slim
    (pr / "profiles.yml").write_text(JINJA_PROFILES)
    (pr / "models" / "profiles_seen.sql").write_text(PROFILES_SEEN)
    out = envelope(run_cli(*slim_ci_args(main, pr, "pr_j"), env={"SLIM_TARGET": "ci", "SLIM_PASSWORD": "pw-s3cret"}))
    assert out["success"] is True, out
    with duckdb.connect(str(main.parent / "warehouse.duckdb"), read_only=True) as con:
        (seen,) = con.execute("select content from pr_j.profiles_seen").fetchone()
    # the target that dbt chose names the CI schema; the rest is as written, the password's Jinja too
    profile = yaml.safe_load(seen)["slim_shop"]
    assert profile["outputs"]["ci"]["schema"] == "pr_j" and profile["outputs"]["dev"]["schema"] == "main"
    assert profile["outputs"]["ci"]["password"] == "{{ env_var('SLIM_PASSWORD') }}"
    assert profile["target"] == "{{ env_var('SLIM_TARGET', 'dev') }}" and "pw-s3cret" not in seen
    assert (pr / "profiles.yml").read_text() == JINJA_PROFILES


@pytest.mark.parametrize("env, missing", [
    ({"SLIM_TARGET": ""}, "The profile 'slim_shop' does not have a target named ''."),
    ({"DBT_PROFILE": "no_such_profile"}, "Could not find profile named 'no_such_profile'"),
])
def test_a_missing_target_or_profile_gets_dbts_own_error(slim, env, missing):
    """A target name that renders to the empty text, or a profile that profiles.yml lacks: the
    command ends with dbt's error naming what is missing, as dbt itself gives it for the same
    profiles."""
    from conftest import DBT
    main, pr = slim
    (pr / "profiles.yml").write_text(JINJA_PROFILES)
    env = dict(env, SLIM_PASSWORD="pw")
    proc = run_cli(*slim_ci_args(main, pr, "pr_e"), env=env)
    assert proc.returncode == 1 and proc.stdout == "", proc.stderr
    assert missing in proc.stderr and "KeyError" not in proc.stderr
    dbt = subprocess.run([DBT, "parse"], cwd=pr, env=dict(os.environ, DBT_PROFILES_DIR=str(pr), **env),
                         capture_output=True, text=True)
    assert dbt.returncode != 0 and missing in dbt.stdout
    assert (pr / "profiles.yml").read_text() == JINJA_PROFILES
