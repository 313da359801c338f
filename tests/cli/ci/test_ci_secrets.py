"""The tokens of `refresh` and `ci` stay where they belong, given as options or in the
environment: the GitHub token in the Authorization header of GitHub's requests, the cloud token in
the token field of the cloud's requests. No file the two runs write (the archive's members
included), no other part of any request the stand-ins receive, and neither output stream holds
either token."""
from __future__ import annotations

import io
import json
import zipfile

import pytest

from cli.ci.conftest import (CHANGED_CUSTOMER_ORDERS, CI_JOB_DROPS, built_slim, ci_job_env,  # noqa: F401
                             slim)
from stand_ins import _multipart, cloud_server, github_server, log_server, run_command  # noqa: F401

GITHUB_TOKEN = "ghs_S3cretGitHubTok3n"
CLOUD_TOKEN = "mvk_Cl0udS3cretTok3n"


def leaks(data: bytes, where: str) -> list[str]:
    """Where `data` (an archive: each of its members) holds a token."""
    found = [f"{where}: {token}" for token in (GITHUB_TOKEN, CLOUD_TOKEN) if token.encode() in data]
    if data[:4] == b"PK\x03\x04":
        with zipfile.ZipFile(io.BytesIO(data)) as zf:
            for name in zf.namelist():
                found += leaks(zf.read(name), f"{where}!{name}")
    return found


def file_leaks(root) -> list[str]:
    return [leak for path in sorted(root.rglob("*")) if path.is_file()
            for leak in leaks(path.read_bytes(), str(path.relative_to(root)))]


def request_leaks(github, cloud, log) -> list[str]:
    found = []
    for rec in github.requests:
        assert rec.headers["Authorization"] == f"token {GITHUB_TOKEN}"
        rest = {k: v for k, v in rec.headers.items() if k != "Authorization"}
        found += leaks(f"{rec.path} {rec.query} {rest}".encode() + rec.body, f"GitHub {rec.method} {rec.path}")
    for rec in cloud.requests:
        where = f"cloud {rec.method} {rec.path}"
        query = dict(rec.query)
        if "token" in query:
            assert query.pop("token") == [CLOUD_TOKEN]
        found += leaks(f"{rec.path} {query} {rec.headers}".encode(), where)
        if rec.path == "/workflow/run":
            body = rec.json()
            assert body.pop("token") == CLOUD_TOKEN
            found += leaks(json.dumps(body).encode(), where)
        elif rec.method == "POST":
            fields = _multipart(rec)
            assert fields.pop("token") == CLOUD_TOKEN
            for name, value in fields.items():
                found += leaks(value if isinstance(value, bytes) else str(value).encode(), f"{where} {name}")
    for rec in log.requests:
        found += leaks(f"{rec.path} {rec.headers}".encode() + rec.body, f"log shipping {rec.path}")
    return found


@pytest.mark.parametrize("road", ["options", "environment"])
def test_tokens_reach_no_file_request_or_stream(slim, github_server, cloud_server, log_server, tmp_path, road):
    main, pr = slim
    cloud_server.token = CLOUD_TOKEN
    (pr / "models" / "customer_orders.sql").write_text(CHANGED_CUSTOMER_ORDERS)
    private_tmp = tmp_path / "tmp"
    private_tmp.mkdir()
    common = {"MORVALINK_LOG_TOKEN": "log-source", "MORVALINK_LOG_ENDPOINT": log_server.url,
              "TMPDIR": str(private_tmp)}
    if road == "options":   # both forms the framework reads: "--opt VALUE" and "--opt=VALUE"
        tokens, drop = ["--github-token", GITHUB_TOKEN, f"--token={CLOUD_TOKEN}"], CI_JOB_DROPS
    else:
        tokens, drop = [], [d for d in CI_JOB_DROPS if "TOKEN" not in d]
        common.update(MORVALINK_GITHUB_TOKEN=GITHUB_TOKEN, MORVALINK_CLOUD_TOKEN=CLOUD_TOKEN)

    env = ci_job_env(github_server, cloud_server, pr, tmp_path / "ci-work", **common)
    refreshed = run_command("refresh", "--org-id", "org1", *tokens, cwd=tmp_path / "ci-work", drop=drop,
                            env=dict(env, DBT_ROOT_PATH=str(main), GITHUB_REF="refs/heads/main"))
    assert refreshed.returncode == 0, refreshed.stdout + refreshed.stderr
    checked = run_command("ci", "--org-id", "org1", *tokens, cwd=tmp_path / "ci-work", env=env, drop=drop)
    assert checked.returncode == 0, checked.stdout + checked.stderr

    # the run went all the way: the archive went up and came back, the report shows dbt's arguments
    assert len(cloud_server.uploads) == 1 and github_server.runs_by_name()["Slim CI"].conclusion == "success"
    (comment,) = github_server.comments
    assert "invocation_command" in comment["body"]
    if road == "options":
        assert "ci --org-id org1 --github-token *** --token=***" in comment["body"]
    assert log_server.requests, "log shipping was on"

    found = file_leaks(tmp_path) + request_leaks(github_server, cloud_server, log_server)
    for proc in (refreshed, checked):
        found += leaks(proc.stdout.encode() + proc.stderr.encode(), f"output of {proc.args[3]}")
    assert found == []
    assert list(private_tmp.iterdir()) == []
