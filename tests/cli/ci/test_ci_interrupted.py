"""`ci` interrupted as a cancelled GitHub Actions job is (SIGINT, or SIGTERM; a second signal
during the clean-up), while real dbt runs a slow model on PostgreSQL: the query is cancelled, every
check run is completed as cancelled, the CI schema is dropped, and the run ends with status 1,
leaving no process and no temporary file behind."""
from __future__ import annotations

import signal
import time
import uuid

import pytest

from cli.ci.conftest import (CI_JOB_DROPS, built_pg_main, ci_job_env, ci_pg_cluster, pg_pr,  # noqa: F401
                             pg_rows, pg_schemas, zip_dir)
from interruptions import processes_with
from stand_ins import cloud_server, github_server, start_command  # noqa: F401

SLOW_MODEL = "select 1 as id from (select pg_sleep(600)) as waiting\n"
SLOW_QUERIES = ("select count(*) from pg_stat_activity "
                "where query like '%%pg_sleep(600)%%' and pid <> pg_backend_pid()")


@pytest.mark.parametrize("first, second", [("SIGTERM", None), ("SIGINT", "SIGTERM")])
def test_interrupted_ci_cancels_its_query_check_runs_and_schema(pg_pr, ci_pg_cluster, github_server, cloud_server,
                                                                 tmp_path, first, second):
    artifacts, pr = pg_pr
    (pr / "models" / "slow.sql").write_text(SLOW_MODEL)
    cloud_server.latest_override = zip_dir(artifacts)
    github_server.number = 11 if second else 12
    schema = f"morvalink_ci_acme_shop_{github_server.number}"
    private_tmp = tmp_path / "tmp"
    private_tmp.mkdir()
    marker = uuid.uuid4().hex
    env = ci_job_env(github_server, cloud_server, pr, tmp_path / "work", DIALECT="postgres", TMPDIR=str(private_tmp),
                     MORVALINK_TEST_RUN=marker, MORVALINK_GITHUB_TOKEN="gh", MORVALINK_CLOUD_TOKEN=cloud_server.token)
    running = {}

    def interrupt_again(rec):
        # the clean-up's first request: a check run completed as cancelled
        if second and rec.json().get("conclusion") == "cancelled" and not running.get("again"):
            running["again"] = True
            running["proc"].send_signal(getattr(signal, second))

    github_server.on_request("PATCH", r"/check-runs/\d+$", interrupt_again)
    proc = running["proc"] = start_command("ci", "--org-id", "org1", cwd=tmp_path / "work", env=env,
                                           drop=[d for d in CI_JOB_DROPS if "TOKEN" not in d])
    try:
        give_up = time.monotonic() + 300
        while pg_rows(ci_pg_cluster, SLOW_QUERIES)[0][0] == 0:
            assert proc.poll() is None and time.monotonic() < give_up, proc.communicate()
            time.sleep(0.2)
        proc.send_signal(getattr(signal, first))
        out, err = proc.communicate(timeout=300)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()

    assert proc.returncode == 1 and "Aborted." in err, out + err
    assert pg_rows(ci_pg_cluster, SLOW_QUERIES)[0][0] == 0        # dbt cancelled its query
    runs = github_server.runs_by_name()
    assert list(runs) == ["Slim CI", "Breaking Changes", "Cost Optimization"]
    assert [(r.status, r.conclusion) for r in runs.values()] == [("completed", "cancelled")] * 3
    assert runs["Slim CI"].history[1] == {"status": "in_progress"}
    assert pg_schemas(ci_pg_cluster, schema) == []
    assert "Deleting ci schema in database..." in out.splitlines()
    assert ("Interrupted again during the clean-up: it ran to its end first" in out.splitlines()) == bool(second)
    assert processes_with(marker) == [] and list(private_tmp.iterdir()) == []
