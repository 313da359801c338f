"""The cloud client, the artifacts exchange and the workflow runs against the local cloud
stand-in."""
import io
import os
import stat
import zipfile
from types import SimpleNamespace

import pytest
import requests

from morvalink.cloud import api
from morvalink.cloud.api import MorvalinkCloudAPI, redact_secret
from morvalink.cloud.artifacts import get_artifacts
from morvalink.cloud.workflows import create_ci_workflow_run, create_refresh_artifacts_workflow_run
from stand_ins import cloud_server  # noqa: F401  (fixture)

TOKEN = "cloud-token"


@pytest.fixture(autouse=True)
def _cloud(cloud_server, monkeypatch):
    monkeypatch.setenv("MORVALINK_CLOUD_API_URL", cloud_server.url)


def zip_bytes(entries: dict, links=()) -> bytes:
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as zf:
        for name, data in entries.items():
            zf.writestr(name, data)
        for name in links:
            info = zipfile.ZipInfo(name)
            info.external_attr = (stat.S_IFLNK | 0o777) << 16
            zf.writestr(info, "/etc/passwd")
    return buf.getvalue()


def test_urls_and_built_in_default(monkeypatch, cloud_server):
    client = MorvalinkCloudAPI("org1", TOKEN)
    assert client.artifacts_url == cloud_server.url + "/ci/job/artifacts"
    assert client.workflow_run_url == cloud_server.url + "/workflow/run"
    monkeypatch.delenv("MORVALINK_CLOUD_API_URL")
    assert MorvalinkCloudAPI("o", "t").api_url == api.BUILT_IN_API_URL
    assert api.BUILT_IN_API_URL.startswith("https://")


def test_workflow_runs(cloud_server):
    assert create_ci_workflow_run(org="org1", token=TOKEN) is True
    assert create_refresh_artifacts_workflow_run(org="org1", token=TOKEN) is True
    assert cloud_server.workflow_runs == [{"org_id": "org1", "token": TOKEN, "job_key": "CI_JOB"},
                                          {"org_id": "org1", "token": TOKEN, "job_key": "REFRESH_ARTIFACTS"}]
    cloud_server.fail("POST", "/workflow/run", status=404)
    assert create_ci_workflow_run(org="org1", token=TOKEN) is False


def test_query_values_are_encoded_parameters(cloud_server):
    client = MorvalinkCloudAPI("org&x=1", "t k/n&")
    client.get_latest_artifacts()
    client.get_artifacts("../../workflow/run")
    latest, by_id = cloud_server.requests[-2:]
    assert latest.path == "/ci/job/artifacts/latest"
    assert latest.query == {"token": ["t k/n&"], "org_id": ["org&x=1"]}
    assert by_id.path == "/ci/job/artifacts/..%2F..%2Fworkflow%2Frun" and by_id.query == {"token": ["t k/n&"]}


@pytest.mark.parametrize("text, secret, expected", [
    ("GET /a?token=s3cr3t&org_id=1", "s3cr3t", "GET /a?token=***&org_id=1"),
    ("url ?token=a+b%2Fc", "a b/c", "url ?token=***"),
    ("url ?token=a%20b", "a b", "url ?token=***"),
    ("nothing here", "", "nothing here"),
    ("nothing here", None, "nothing here"),
])
def test_redaction_table(text, secret, expected):
    assert redact_secret(text, secret) == expected


def test_refused_connection_names_no_token(monkeypatch):
    monkeypatch.setenv("MORVALINK_CLOUD_API_URL", "http://127.0.0.1:9")
    with pytest.raises(requests.ConnectionError) as info:
        get_artifacts(token="tok-123/x", org="o", target_filepath="unused")
    assert "tok-123" not in str(info.value) and "tok-123%2Fx" not in str(info.value)
    assert "***" in str(info.value)
    assert info.value.__suppress_context__


def test_silent_service_costs_a_bounded_delay(monkeypatch):
    import socket
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    monkeypatch.setenv("MORVALINK_CLOUD_API_URL", f"http://127.0.0.1:{listener.getsockname()[1]}")
    monkeypatch.setenv("MORVALINK_CLOUD_TIMEOUT", "0.3")
    with pytest.raises(requests.Timeout):
        create_ci_workflow_run(org="o", token="t")
    listener.close()


def test_download_latest_into_fresh_directories(cloud_server, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    cloud_server.latest_override = zip_bytes({"manifest.json": "{}", "compiled/a/b.sql": "select 1"})
    out = get_artifacts(token=TOKEN, org="o", target_filepath="artifacts/root/target")
    assert out == "artifacts/root/target"
    target = tmp_path / "artifacts/root/target"
    assert sorted(p.relative_to(target).as_posix() for p in target.rglob("*") if p.is_file()) == [
        "artifacts.zip", "compiled/a/b.sql", "manifest.json"]
    assert [p.name for p in (tmp_path / "artifacts/root").iterdir()] == ["target"]  # staging removed


def test_download_without_unzip_and_by_id(cloud_server, tmp_path):
    cloud_server.uploads.append({"org_id": "o", "ref": "r", "artifacts_zip_file": zip_bytes({"manifest.json": "1"})})
    get_artifacts(token=TOKEN, org="o", target_filepath=str(tmp_path / "t"), artifact_id="1", unzip=False)
    assert [p.name for p in (tmp_path / "t").iterdir()] == ["artifacts.zip"]
    assert cloud_server.requests[-1].path == "/ci/job/artifacts/1"
    get_artifacts(token=TOKEN, org="o", target_filepath=str(tmp_path / "u"), artifact_id="")
    assert cloud_server.requests[-1].path == "/ci/job/artifacts/latest"


def test_download_error_status_names_no_token(cloud_server, tmp_path):
    cloud_server.fail("GET", "/latest", status=403, body={"detail": f"token {TOKEN} expired"})
    with pytest.raises(Exception, match=r"^Error downloading artifacts: .*token \*\*\* expired") as info:
        get_artifacts(token=TOKEN, org="o", target_filepath=str(tmp_path / "t"))
    assert TOKEN not in str(info.value)
    assert not (tmp_path / "t").exists()


@pytest.mark.parametrize("entries, links, reason", [
    ({"manifest.json": "{}", "/etc/evil": "x"}, (), "absolute name"),
    ({"manifest.json": "{}", "C:/evil": "x"}, (), "absolute name"),
    ({"manifest.json": "{}", "a/../../evil": "x"}, (), "climbs out"),
    ({"manifest.json": "{}", "a\\..\\evil": "x"}, (), "climbs out"),
    ({"manifest.json": "{}"}, ("link",), "is a link"),
    ({"catalog.json": "{}"}, (), "no manifest.json"),
    ({"sub/manifest.json": "{}"}, (), "no manifest.json"),
])
def test_archive_checks(cloud_server, tmp_path, entries, links, reason):
    cloud_server.latest_override = zip_bytes(entries, links)
    target = tmp_path / "target"
    target.mkdir()
    (target / "keep.txt").write_text("old")
    with pytest.raises(ValueError, match=reason):
        get_artifacts(token=TOKEN, org="o", target_filepath=str(target))
    assert sorted(p.name for p in tmp_path.rglob("*")) == ["keep.txt", "target"]


@pytest.mark.parametrize("setting, value, entries, reason", [
    ("MORVALINK_ARTIFACTS_MAX_MEMBERS", "2", {"manifest.json": "{}", "a": "1", "b": "2"}, "3 entries"),
    ("MORVALINK_ARTIFACTS_MAX_BYTES", "10", {"manifest.json": "{}", "a": "x" * 20}, "22 bytes"),
])
def test_archive_caps_are_settings(cloud_server, tmp_path, monkeypatch, setting, value, entries, reason):
    monkeypatch.setenv(setting, value)
    cloud_server.latest_override = zip_bytes(entries)
    with pytest.raises(ValueError, match=reason):
        get_artifacts(token=TOKEN, org="o", target_filepath=str(tmp_path / "t"))


def test_upload_form(cloud_server, tmp_path):
    path = tmp_path / "artifacts.zip"
    path.write_bytes(b"zipdata")
    with open(path, "rb") as f:
        response = MorvalinkCloudAPI("org1", TOKEN).upload_artifacts("refs/heads/main", f)
    assert response.ok and response.json()["ref"] == "refs/heads/main"
    upload = cloud_server.uploads[0]
    assert upload["_order"] == ["org_id", "ref", "token", "artifacts_zip_file"]
    assert upload["artifacts_zip_file"] == b"zipdata" and upload["artifacts_zip_file:filename"] == "artifacts.zip"


def test_nothing_is_uploaded_without_a_manifest(cloud_server, tmp_path, monkeypatch):
    from morvalink.cli.dbt.dialect import DBTDialect, DBTVersion
    from morvalink.cli.project import DBTProject
    from morvalink.cloud.artifacts import save_artifacts
    monkeypatch.chdir(tmp_path)
    (tmp_path / "target").mkdir()
    (tmp_path / "target" / "run_results.json").write_text("{}")
    project = DBTProject(dbt_root_path=str(tmp_path), target_path="target", dialect=DBTDialect.DUCKDB,
                         version=DBTVersion.v1_8)
    with pytest.raises(FileNotFoundError, match="No manifest.json"):
        save_artifacts(org="o", ref="r", token=TOKEN, dbt_project=project)
    assert cloud_server.uploads == [] and not (tmp_path / "artifacts.zip").exists()


@pytest.mark.parametrize("link, points_to, allowed", [
    ("artifacts/root/target", "../outside", False),            # the receiving folder itself
    ("artifacts", "../outside", False),                         # a folder on the way
    ("artifacts/root/target/compiled", "../outside", False),    # a folder the archive fills
    ("artifacts/root/target", "elsewhere", True),               # a link that stays in the checkout
])
def test_receiving_path_through_links(cloud_server, tmp_path, monkeypatch, link, points_to, allowed):
    checkout, outside = tmp_path / "checkout", tmp_path / "outside"
    (checkout / "elsewhere").mkdir(parents=True)
    outside.mkdir()
    where = checkout / link
    where.parent.mkdir(parents=True, exist_ok=True)
    where.symlink_to(outside if points_to == "../outside" else checkout / points_to)
    monkeypatch.chdir(checkout)
    cloud_server.latest_override = zip_bytes({"manifest.json": "{}", "compiled/a.sql": "select 1"})
    if allowed:
        get_artifacts(token=TOKEN, org="o", target_filepath="artifacts/root/target")
        assert (checkout / "elsewhere" / "compiled" / "a.sql").is_file()
    else:
        with pytest.raises(ValueError, match=r"^Refusing to write the artifacts into artifacts/root/target(/compiled)?: .* is a "
                                             r"link to .*outside, outside "):
            get_artifacts(token=TOKEN, org="o", target_filepath="artifacts/root/target")
    assert list(outside.iterdir()) == []
