"""`refresh` end to end: real dbt 1.8 on DuckDB, the archive uploaded to the local cloud stand-in."""
import io
import json
import zipfile

import pytest

from conftest import run_cli
from stand_ins import cloud_server  # noqa: F401  (fixture)

TOKEN = "cloud-token"


def refresh_env(cloud, project, **extra):
    env = {"MORVALINK_CLOUD_API_URL": cloud.url, "DBT_VERSION": "1.8", "DIALECT": "duckdb",
           "DBT_ROOT_PATH": str(project), "DBT_PROFILES_DIR": str(project),
           "CI_SHOP_DB": str(project / "ci_shop.duckdb"), "GITHUB_REF": "refs/heads/main",
           "DBT_TARGET_PATH": "", "MORVALINK_VARS": "{}", "MORVALINK_LOG_TOKEN": ""}
    env.update(extra)
    return env


def refresh(cwd, env, *extra_args, token=TOKEN):
    args = ["refresh", "--org-id", "org1", "--github-token", "gh"]
    if token is not None:
        args += ["--token", token]
    return run_cli(*args, *extra_args, cwd=cwd, env=env)


def test_refresh_uploads_the_target_directory(cloud_server, project_copy, tmp_path):
    project = project_copy("ci_shop")
    work = tmp_path / "work"
    work.mkdir()
    proc = refresh(work, refresh_env(cloud_server, project))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[:3] == ["[dbt] setting up dbt...", "", "dbt-duckdb 1.8 is already installed"]
    assert "\u2705 dbt deps successful" in lines and "\u2705 dbt parse successful" in lines
    assert proc.stdout.endswith('{\n  "id": 1,\n  "ref": "refs/heads/main",\n  "org_id": "org1"\n}\n')
    assert cloud_server.workflow_runs == [{"org_id": "org1", "token": TOKEN, "job_key": "REFRESH_ARTIFACTS"}]
    upload = cloud_server.uploads[0]
    assert (upload["org_id"], upload["ref"], upload["token"]) == ("org1", "refs/heads/main", TOKEN)
    names = zipfile.ZipFile(io.BytesIO(upload["artifacts_zip_file"])).namelist()
    assert {"manifest.json", "catalog.json"} <= set(names)
    assert any(n.startswith("compiled/") for n in names)
    # the target directory is in the working directory, not in the project
    assert (work / "morvalink-target" / "manifest.json").is_file() and (work / "artifacts.zip").is_file()
    assert TOKEN not in proc.stdout + proc.stderr


@pytest.mark.parametrize("ref_env, vars_, expected", [
    ({"GITHUB_REF": ""}, "{}", "unknown"),
    ({}, '{"GITHUB_REF": "refs/heads/release"}', "refs/heads/release"),
])
def test_refresh_ref(cloud_server, project_copy, tmp_path, ref_env, vars_, expected):
    project = project_copy("ci_shop")
    env = refresh_env(cloud_server, project, MORVALINK_VARS=vars_, **ref_env)
    if not ref_env:
        env["GITHUB_REF"] = ""
    # the cloud token may come from the environment instead of the command line
    env["MORVALINK_CLOUD_TOKEN"] = TOKEN
    proc = refresh(tmp_path, env, token=None)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert cloud_server.uploads[0]["ref"] == expected


def test_refresh_fails_on_a_failed_parse(cloud_server, project_copy, tmp_path):
    project = project_copy("ci_shop")
    (project / "models" / "broken.sql").write_text("select {{ ref('no_such_model') }}\n")
    proc = refresh(tmp_path, refresh_env(cloud_server, project))
    assert proc.returncode == 1
    lines = proc.stdout.splitlines()
    assert "\u274c dbt parse failed" in lines and "Refresh Failed: dbt parse failed" in lines
    assert cloud_server.uploads == []


def test_refresh_fails_when_the_upload_is_refused(cloud_server, project_copy, tmp_path):
    project = project_copy("ci_shop")
    cloud_server.fail("POST", "/ci/job/artifacts$", status=413, body={"detail": "archive too large"})
    proc = refresh(tmp_path, refresh_env(cloud_server, project))
    assert proc.returncode == 1
    assert '[artifacts] upload answered with status 413: {"detail": "archive too large"}' in proc.stdout
    assert "Refresh Failed: Artifacts upload failed with status 413" in proc.stdout


def test_unreachable_cloud_ends_the_command_with_a_reason(tmp_path):
    env = refresh_env(type("C", (), {"url": "http://127.0.0.1:9"}), tmp_path)
    proc = refresh(tmp_path, env)
    assert proc.returncode == 1
    assert proc.stdout.startswith("Could not reach the cloud service to record the workflow run: ")
    assert TOKEN not in proc.stdout + proc.stderr
