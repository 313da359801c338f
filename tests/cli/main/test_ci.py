"""`ci` end to end: real dbt 1.8 on DuckDB for the main branch and the pull request, the local
GitHub and cloud stand-ins for everything else."""
import json
import shutil

import pytest

from conftest import duckdb_schemas
from morvalink.cli.ci.github_bot import HEADER
from stand_ins import cloud_server, github_server, run_command  # noqa: F401  (fixtures)

CLOUD_TOKEN = "cloud-token"
GITHUB_TOKEN = "gh-secret-token"
SCHEMA = "morvalink_ci_acme_shop_7"


@pytest.fixture
def main_branch(project_copy, cloud_server, tmp_path):
    """The main branch built in DuckDB and its artifacts published by `refresh`."""
    project = project_copy("ci_shop")
    work = tmp_path / "main-work"
    work.mkdir()
    env = {"MORVALINK_CLOUD_API_URL": cloud_server.url, "DBT_VERSION": "1.8", "DIALECT": "duckdb",
           "DBT_ROOT_PATH": str(project), "DBT_PROFILES_DIR": str(project), "DBT_TARGET_PATH": "",
           "CI_SHOP_DB": str(project / "ci_shop.duckdb"), "GITHUB_REF": "refs/heads/main"}
    proc = run_command("refresh", "--org-id", "org1", "--github-token", "x", "--token", CLOUD_TOKEN,
                       cwd=work, env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return project


def pull_request(main, tmp_path, name="pr", changes=None):
    pr = tmp_path / name
    shutil.copytree(main, pr, ignore=shutil.ignore_patterns("target", "logs", "*.duckdb", "dbt_packages"))
    for rel, text in (changes or {}).items():
        (pr / rel).write_text(text)
    return pr


def ci_env(github, cloud, pr, main, tmp_path, **extra):
    event = tmp_path / "event.json"
    event.write_text(json.dumps(github.event_payload()), encoding="utf-8")
    env = {"MORVALINK_CLOUD_API_URL": cloud.url, "GITHUB_API_URL": github.url,
           "GITHUB_EVENT_PATH": str(event), "DBT_ROOT_PATH": str(pr), "DBT_PROFILES_DIR": str(pr),
           "DBT_TARGET_PATH": "", "MORVALINK_BREAKING_CHANGES_WAIT": "0",
           "MORVALINK_COST_OPTIMIZATION_WAIT": "0", "MORVALINK_GITHUB_REQUEST_INTERVAL": "0",
           # the warehouse and versions come through MORVALINK_VARS, as a CI job would set them
           "MORVALINK_VARS": json.dumps({"DBT_VERSION": "1.8", "DIALECT": "duckdb",
                                         "CI_SHOP_DB": str(main / "ci_shop.duckdb")})}
    env.update(extra)
    return env


def run_ci(cwd, env, drop=("DBT_VERSION", "DIALECT", "ARTIFACTS_PATH", "MORVALINK_ARTIFACTS_DIR_LAST_RUN",
                           "MORVALINK_DELETE_CI_SCHEMA"), tokens_in_env=False):
    cwd.mkdir(exist_ok=True)
    if tokens_in_env:
        env = dict(env, MORVALINK_GITHUB_TOKEN=GITHUB_TOKEN, MORVALINK_CLOUD_TOKEN=CLOUD_TOKEN)
        return run_command("ci", "--org-id", "org1", cwd=cwd, env=env, drop=[d for d in drop if d not in env])
    return run_command("ci", "--org-id", "org1", "--github-token", GITHUB_TOKEN, "--token", CLOUD_TOKEN,
                       cwd=cwd, env=env, drop=[d for d in drop if d not in env])


CHANGED = {"models/customers.sql":
           "select customer, sum(amount) as total, count(*) as orders from {{ ref('stg_orders') }} group by customer\n"}


def test_ci_on_a_pull_request_then_a_second_push(main_branch, github_server, cloud_server, tmp_path):
    pr = pull_request(main_branch, tmp_path, changes=CHANGED)
    profiles_before = (pr / "profiles.yml").read_bytes()
    env = ci_env(github_server, cloud_server, pr, main_branch, tmp_path)
    proc = run_ci(tmp_path / "pr-work", env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = proc.stdout.splitlines()
    for line in ("setting up dbt...", "Hydrating dev environment...", "Running CI Checks...", "CI Checks Done",
                 "Deleting ci schema in database..."):
        assert line in lines
    assert (pr / "profiles.yml").read_bytes() == profiles_before
    assert GITHUB_TOKEN not in proc.stdout + proc.stderr and CLOUD_TOKEN not in proc.stdout + proc.stderr
    assert all(r.headers["Authorization"] == f"token {GITHUB_TOKEN}" for r in github_server.requests)

    runs = github_server.runs_by_name()
    assert list(runs) == ["Slim CI", "Breaking Changes", "Cost Optimization"]
    assert [(r.status, r.conclusion) for r in runs.values()] == [
        ("completed", "success"), ("completed", "skipped"), ("completed", "skipped")]
    # every check run was queued on the head commit before the first edit
    kinds = [(r.method, "check-runs" in r.path) for r in github_server.requests]
    assert kinds.index(("PATCH", True)) > max(i for i, k in enumerate(kinds) if k == ("POST", True))
    assert all(r.head_sha == "abc123" for r in runs.values())
    assert runs["Slim CI"].output["title"] == "Slim CI"
    assert len(github_server.comments) == 1
    body = github_server.comments[0]["body"]
    assert body.startswith(HEADER + "Slim CI Results:\n> [!Note]\n")
    # the archive came from the cloud; the schema is gone again
    assert (tmp_path / "pr-work" / "artifacts/root/target/manifest.json").is_file()
    assert SCHEMA not in duckdb_schemas(main_branch / "ci_shop.duckdb")

    # second push: another change; the comment is updated, not duplicated; the schema is kept
    (pr / "models/largest_order.sql").write_text("select max(amount) as largest, min(amount) as smallest "
                                                 "from {{ ref('stg_orders') }}\n")
    github_server.head_sha = "def456"
    env["MORVALINK_DELETE_CI_SCHEMA"] = "false"
    proc = run_ci(tmp_path / "pr-work-2", env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert len(github_server.comments) == 1 and github_server.comments[0]["body"] != body
    assert "largest_order" in github_server.comments[0]["body"]
    assert len(github_server.check_runs) == 6
    assert SCHEMA in duckdb_schemas(main_branch / "ci_shop.duckdb")
    assert (pr / "profiles.yml").read_bytes() == profiles_before


def test_ci_with_a_failing_model(main_branch, github_server, cloud_server, tmp_path):
    pr = pull_request(main_branch, tmp_path, changes={
        "models/customers.sql": "select customer, sum(no_such_column) as total from {{ ref('stg_orders') }} group by customer\n"})
    proc = run_ci(tmp_path / "work", ci_env(github_server, cloud_server, pr, main_branch, tmp_path),
                  tokens_in_env=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "CI Checks Done" in proc.stdout.splitlines()
    assert all(r.headers["Authorization"] == f"token {GITHUB_TOKEN}" for r in github_server.requests)
    slim = github_server.runs_by_name()["Slim CI"]
    assert (slim.status, slim.conclusion) == ("completed", "failure")
    assert slim.output["title"] == "Slim CI failed"
    assert slim.output["summary"].startswith("```") and slim.output["summary"].endswith("```")
    assert slim.output["summary"] == slim.output["text"]
    (comment,) = github_server.comments
    assert comment["body"].startswith(HEADER + "Slim CI Results:\n> [!Warning]\n")
    others = [(r.status, r.conclusion) for n, r in github_server.runs_by_name().items() if n != "Slim CI"]
    assert others == [("completed", "skipped")] * 2


def test_ci_when_github_refuses_a_check_run_edit(main_branch, github_server, cloud_server, tmp_path):
    pr = pull_request(main_branch, tmp_path, changes=CHANGED)
    github_server.fail("PATCH", r"/check-runs/\d+$", nth=1, status=500)
    proc = run_ci(tmp_path / "work", ci_env(github_server, cloud_server, pr, main_branch, tmp_path))
    assert proc.returncode == 1
    lines = proc.stdout.splitlines()
    assert any(line.startswith("CI Checks Failed ") for line in lines)
    assert any(line.startswith("CI Failed: ") for line in lines)
    assert "CI Checks Done" not in lines
    assert [(r.status, r.conclusion) for r in github_server.check_runs.values()] == [("completed", "cancelled")] * 3
    assert github_server.comments == []
    assert GITHUB_TOKEN not in proc.stdout + proc.stderr


def test_ci_with_artifacts_on_disk_hydrates_the_main_branch(main_branch, github_server, cloud_server, tmp_path):
    pr = pull_request(main_branch, tmp_path, changes=CHANGED)
    env = ci_env(github_server, cloud_server, pr, main_branch, tmp_path,
                 ARTIFACTS_PATH=str(main_branch / "target"))
    downloads_before = sum(r.method == "GET" for r in cloud_server.requests)
    proc = run_ci(tmp_path / "work", env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert sum(r.method == "GET" for r in cloud_server.requests) == downloads_before
    assert github_server.runs_by_name()["Slim CI"].conclusion == "success"


# The environment of `ci` and `refresh` before any dbt run: (commands, variables set, variables
# removed, what the log says; {failed} stands for "CI Failed: " or "Refresh Failed: ").
BOTH = ("ci", "refresh")
ENVIRONMENT_CASES = [
    (BOTH, {}, ("DBT_VERSION",), "{failed}'DBT_VERSION'"),
    (BOTH, {"DBT_VERSION": ""}, (),
     "DBT_VERSION environment variable not set\n{failed}DBT_VERSION environment variable not set"),
    (BOTH, {"DIALECT": ""}, (), "{failed}DIALECT environment variable not set"),
    (BOTH, {"MORVALINK_VARS": '{"DBT_VERSION": 1.8}'}, (), "{failed}str expected, not float"),
    (("refresh",), {"MORVALINK_VARS": '{"X": 1}'}, (), "{failed}str expected, not int"),
    (("refresh",), {"MORVALINK_VARS": "[1]"}, (), "{failed}MORVALINK_VARS must hold a JSON object"),
    (("ci",), {"ARTIFACTS_PATH": ""}, (), "{failed}ARTIFACTS_PATH is set but empty"),
    (("ci",), {}, (), "{failed}Error downloading artifacts: no artifacts"),
    (("ci",), {"DIALECT": "sqlite", "ARTIFACTS_PATH": "x"}, (), "{failed}'sqlite' is not a valid DBTDialect"),
    (("refresh",), {"DIALECT": "oracle"}, (), "{failed}'oracle' is not a valid DBTDialect"),
    (("refresh",), {"DBT_VERSION": "2.0"}, (), "{failed}'2.0' is not a valid DBTVersion"),
    (("refresh",), {"DBT_ROOT_PATH": "/no/such/dir"}, (), "{failed}Project path do not exist: /no/such/dir"),
]
FAILED = {"ci": "CI Failed: ", "refresh": "Refresh Failed: "}


@pytest.mark.parametrize("command, env, drop, message", [
    (command, env, drop, message.format(failed=FAILED[command]))
    for commands, env, drop, message in ENVIRONMENT_CASES for command in commands])
def test_environment_cases(cloud_server, tmp_path, command, env, drop, message):
    full = {"MORVALINK_CLOUD_API_URL": cloud_server.url, "MORVALINK_VARS": "{}", "DBT_VERSION": "1.8",
            "DIALECT": "duckdb", "DBT_ROOT_PATH": str(tmp_path), "DBT_PROFILES_DIR": str(tmp_path),
            "DBT_TARGET_PATH": "", **env}
    proc = run_command(command, "--org-id", "org1", "--github-token", GITHUB_TOKEN, "--token", CLOUD_TOKEN,
                       cwd=tmp_path, env=full, drop=[d for d in ("ARTIFACTS_PATH",) if d not in env] + list(drop))
    assert proc.returncode == 1
    assert message in proc.stdout, proc.stdout
    assert not (tmp_path / "artifacts").exists() or "downloading" in message
    assert cloud_server.uploads == []
    assert CLOUD_TOKEN not in proc.stdout + proc.stderr


@pytest.mark.parametrize("command, refused", [
    ("ci", "Failed to create CI workflow run"),
    ("refresh", "Failed to create refresh artifacts workflow run"),
])
def test_workflow_run_refused_is_logged_and_the_run_goes_on(cloud_server, tmp_path, command, refused):
    cloud_server.fail("POST", "/workflow/run", status=500)
    proc = run_command(command, "--org-id", "org1", "--github-token", "g", "--token", CLOUD_TOKEN, cwd=tmp_path,
                       env={"MORVALINK_CLOUD_API_URL": cloud_server.url, "MORVALINK_VARS": "{}"},
                       drop=["DBT_VERSION"])
    lines = proc.stdout.splitlines()
    assert lines[0] == refused
    assert FAILED[command] + "'DBT_VERSION'" in lines
    assert proc.returncode == 1


@pytest.mark.parametrize("command", ["ci", "refresh"])
def test_token_options_are_required_unless_in_the_environment(command, tmp_path):
    proc = run_command(command, "--org-id", "o", cwd=tmp_path, env={},
                       drop=["MORVALINK_GITHUB_TOKEN", "MORVALINK_CLOUD_TOKEN"])
    assert proc.returncode == 2 and proc.stdout == ""
    assert "--github-token" in proc.stderr
    help_text = run_command(command, "--help", cwd=tmp_path,
                            env={"MORVALINK_GITHUB_TOKEN": "gh-in-env", "MORVALINK_CLOUD_TOKEN": "cloud-in-env"}).stdout
    assert "MORVALINK_GITHUB_TOKEN" in help_text and "MORVALINK_CLOUD_TOKEN" in help_text
    assert "gh-in-env" not in help_text and "cloud-in-env" not in help_text


def test_ci_when_the_comment_cannot_be_written(main_branch, github_server, cloud_server, tmp_path):
    pr = pull_request(main_branch, tmp_path, changes=CHANGED)
    github_server.fail("POST", r"/issues/7/comments$", status=422, body={"message": "comments are down"})
    proc = run_ci(tmp_path / "work", ci_env(github_server, cloud_server, pr, main_branch, tmp_path))
    assert proc.returncode == 1
    runs = github_server.runs_by_name()
    slim = runs["Slim CI"]
    # the step completes its own check run as failed and shows the error, then the error goes on
    assert (slim.status, slim.conclusion) == ("completed", "failure")
    assert slim.output["title"] == "Slim CI failed" and "comments are down" in slim.output["summary"]
    assert [(r.status, r.conclusion) for n, r in runs.items() if n != "Slim CI"] == [("completed", "cancelled")] * 2
    assert "Deleting ci schema in database..." not in proc.stdout


def test_ci_when_dbt_stops_before_writing_run_results(main_branch, github_server, cloud_server, tmp_path):
    pr = pull_request(main_branch, tmp_path, changes={"models/customers.sql": "select {{ ref('stg_orders' }}\n"})
    proc = run_ci(tmp_path / "work", ci_env(github_server, cloud_server, pr, main_branch, tmp_path))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    slim = github_server.runs_by_name()["Slim CI"]
    assert (slim.status, slim.conclusion) == ("completed", "failure")
    assert slim.output["summary"].startswith("```") and "customers" in slim.output["summary"]
    assert github_server.comments == []


def test_ci_refuses_a_receiving_folder_linked_outside_the_checkout(cloud_server, tmp_path):
    outside, work = tmp_path / "outside", tmp_path / "work"
    outside.mkdir()
    (work / "artifacts" / "root").mkdir(parents=True)
    (work / "artifacts" / "root" / "target").symlink_to(outside)
    env = {"MORVALINK_CLOUD_API_URL": cloud_server.url, "MORVALINK_VARS": "{}", "DBT_VERSION": "1.8",
           "DIALECT": "duckdb"}
    proc = run_command("ci", "--org-id", "org1", "--github-token", GITHUB_TOKEN, "--token", CLOUD_TOKEN, cwd=work,
                       env=env, drop=["ARTIFACTS_PATH"])
    assert proc.returncode == 1
    assert (f"CI Failed: Refusing to write the artifacts into artifacts/root/target: {work}/artifacts/root/target "
            f"is a link to {outside}, outside {work}") in proc.stdout.splitlines()
    assert list(outside.iterdir()) == [] and [r.method for r in cloud_server.requests] == ["POST"]
