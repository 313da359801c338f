"""The CI schema's name on PostgreSQL, whose names hold at most 63 characters: a long owner and
repository give a shortened name that the build and the drop share; a name that cannot be a schema
stops `ci` before any request to GitHub."""
from __future__ import annotations

import re

from cli.ci.conftest import (CI_JOB_DROPS, built_pg_main, ci_job_env, ci_pg_cluster, pg_pr,  # noqa: F401
                             pg_schemas, zip_dir)
from stand_ins import cloud_server, github_server, run_command  # noqa: F401


def run_ci(github, cloud, pr, artifacts, work):
    cloud.latest_override = zip_dir(artifacts)
    env = ci_job_env(github, cloud, pr, work, DIALECT="postgres")
    return run_command("ci", "--org-id", "org1", "--github-token", "gh", "--token", cloud.token, cwd=work, env=env,
                       drop=CI_JOB_DROPS)


def test_long_owner_and_repository_on_postgres(pg_pr, ci_pg_cluster, github_server, cloud_server, tmp_path):
    artifacts, pr = pg_pr
    github_server.owner, github_server.repo = "a-rather-long-organisation-name", "with-an-equally-long-repository"
    (pr / "models" / "base.sql").write_text("select 2 as id\n")
    proc = run_ci(github_server, cloud_server, pr, artifacts, tmp_path / "work")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert github_server.runs_by_name()["Slim CI"].conclusion == "success"
    # the report's run results name the relation the build wrote, in the shortened schema
    (comment,) = github_server.comments
    (schema,) = set(re.findall(r"morvalink_ci_\w+", comment["body"]))
    assert len(schema) == 63 and schema.startswith("morvalink_ci_a_rather_long_organisation_name_with_an")
    assert re.fullmatch(r".*_[0-9a-f]{8}", schema)
    assert pg_schemas(ci_pg_cluster, "morvalink_ci_%") == []        # and the drop found it


def test_a_name_that_cannot_be_a_schema_creates_no_check_run(pg_pr, github_server, cloud_server, tmp_path):
    artifacts, pr = pg_pr
    github_server.repo = 'shop"; drop schema public cascade; --'
    proc = run_ci(github_server, cloud_server, pr, artifacts, tmp_path / "work")
    assert proc.returncode == 1
    assert "CI Failed: The pull request's owner and repository give the schema name morvalink_ci_acme_shop" \
        in proc.stdout
    assert github_server.requests == []
