"""A check run whose creation GitHub never answered: the request reached GitHub and made the run, but
the answer came after the deadline (or after an interruption), or the request never reached GitHub.
Before the bot, and `ci`, give up, every check run they may have made is completed: the lost one is
found in GitHub's listing of the head commit's check runs, by its name and the app that made the
others."""
from __future__ import annotations

import logging
import re
import signal

import pytest
import requests

from cli.ci.conftest import CI_JOB_DROPS, built_slim, ci_job_env, slim, zip_dir  # noqa: F401
from morvalink.cli.ci.github_bot import CIConfig, GithubCIBot
from morvalink.cli.ci.github_models import GithubEvent
from morvalink.cli.ci.steps.breaking_changes import BreakingChangesCheck
from morvalink.cli.ci.steps.cost_optimization import CostOptimizationCheck
from stand_ins import ACTIONS_APP, cloud_server, github_server, run_command, start_command  # noqa: F401

# A GitHub App of the user's own whose installation token the bot holds (instead of the Actions app's).
OWN_APP = {**ACTIONS_APP, "id": 4242, "slug": "shop-ci", "name": "Shop CI", "node_id": "own"}
CREATE = r"/check-runs$"
TIMEOUT_LINE = ("GitHub did not answer in full within 1.0 seconds, retries included "
                "(MORVALINK_GITHUB_TIMEOUT)")
# A run that is held past its deadline fails the test at this bound instead of hanging the suite.
BOUND = 240


def open_runs(server, app=ACTIONS_APP) -> list:
    """The check runs of `app` on the head commit that are queued or in progress."""
    return [r for r in server.check_runs.values()
            if r.app["id"] == app["id"] and r.head_sha == server.head_sha and r.status != "completed"]


@pytest.mark.parametrize("nth, reaches", [
    (1, True),    # the first creation: no answer names the bot's app, name, commit and status decide
    (2, True),    # the second: the first run's answer names the app, another app's run is left alone
    (1, False),   # lost on its way: nothing to complete, nothing logged
    (2, False),
])
def test_a_creation_answered_after_the_deadline_is_completed(github_server, monkeypatch, caplog, nth, reaches):
    monkeypatch.setenv("MORVALINK_GITHUB_TIMEOUT", "1")
    monkeypatch.setenv("MORVALINK_GITHUB_REQUEST_INTERVAL", "0")
    github_server.apps_by_token["gh-app"] = OWN_APP
    lost_name = ["Breaking Changes", "Cost Optimization"][nth - 1]
    theirs = github_server.add_check_run(lost_name)                               # the Actions app's
    earlier = github_server.add_check_run(lost_name, "completed", "success", app=OWN_APP)  # an earlier job's
    elsewhere = github_server.add_check_run(lost_name, app=OWN_APP, head_sha="def456")    # another commit's
    before = dict(github_server.check_runs)
    if reaches:
        github_server.dribble("POST", CREATE, nth=nth)
    else:
        github_server.lose("POST", CREATE, nth=nth)
    bot = GithubCIBot(token="gh-app", config=CIConfig(steps=[BreakingChangesCheck, CostOptimizationCheck]),
                      event=GithubEvent(github_server.event_payload()), github_api_url=github_server.api_url)
    with caplog.at_level(logging.INFO), pytest.raises(requests.Timeout, match=re.escape(TIMEOUT_LINE)):
        bot.run_steps()

    made = {i: r for i, r in github_server.check_runs.items() if i not in before}
    assert [r.name for r in made.values()] == ["Breaking Changes", "Cost Optimization"][:nth - (not reaches)]
    assert open_runs(github_server, OWN_APP) == []
    assert all((r.status, r.conclusion, r.app) == ("completed", "cancelled", OWN_APP) and len(r.history) == 2
               for r in made.values())
    assert [(r.status, r.history) for r in (theirs, earlier, elsewhere)] == [
        ("queued", []), ("completed", []), ("queued", [])]
    listing = [r for r in github_server.requests if r.method == "GET" and "/commits/" in r.path]
    assert [(r.path, r.query) for r in listing] == [
        ("/repos/acme/shop/commits/abc123/check-runs", {"check_name": [lost_name], "filter": ["all"]})]
    # with this bot's app known from an answer, another app's run is not even tried; without it,
    # GitHub's refusal to change another app's run says that it is not ours
    tried = [r.path for r in github_server.requests if r.method == "PATCH"]
    assert tried.count(f"/repos/acme/shop/check-runs/{theirs.id}") == (nth == 1)
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING]


def test_a_lost_creation_among_many_runs_is_found_on_a_later_page(github_server, monkeypatch):
    monkeypatch.setenv("MORVALINK_GITHUB_TIMEOUT", "1")
    monkeypatch.setenv("MORVALINK_GITHUB_REQUEST_INTERVAL", "0")
    for _ in range(65):
        github_server.add_check_run("Breaking Changes", "completed", "success")
    github_server.dribble("POST", CREATE, nth=1)
    bot = GithubCIBot(token="gh", config=CIConfig(steps=[BreakingChangesCheck]),
                      event=GithubEvent(github_server.event_payload()), github_api_url=github_server.api_url)
    with pytest.raises(requests.Timeout):
        bot.run_steps()
    assert open_runs(github_server) == []
    pages = [r.query.get("page") for r in github_server.requests if "/commits/" in r.path]
    assert pages == [None, ["2"], ["3"]]


def ci_job(slim, github_server, cloud_server, tmp_path, **extra):
    main, pr = slim
    cloud_server.latest_override = zip_dir(main / "target")
    return ci_job_env(github_server, cloud_server, pr, tmp_path / "work", MORVALINK_GITHUB_TOKEN="gh",
                      MORVALINK_CLOUD_TOKEN=cloud_server.token, **extra)


def test_ci_completes_the_check_run_whose_creation_timed_out(slim, github_server, cloud_server, tmp_path):
    github_server.dribble("POST", CREATE, nth=2)
    env = ci_job(slim, github_server, cloud_server, tmp_path, MORVALINK_GITHUB_TIMEOUT="1")
    proc = run_command("ci", "--org-id", "o", cwd=tmp_path / "work", env=env,
                       drop=[d for d in CI_JOB_DROPS if "TOKEN" not in d], timeout=BOUND)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert "CI Failed: " + TIMEOUT_LINE in proc.stdout.splitlines()
    runs = github_server.runs_by_name()
    assert list(runs) == ["Slim CI", "Breaking Changes"]
    assert [(r.status, r.conclusion) for r in runs.values()] == [("completed", "cancelled")] * 2
    assert open_runs(github_server) == []


@pytest.mark.parametrize("sig", ["SIGINT", "SIGTERM"])
def test_ci_interrupted_while_a_creation_waits_completes_it(slim, github_server, cloud_server, tmp_path, sig):
    env = ci_job(slim, github_server, cloud_server, tmp_path)
    running = {}

    def interrupt(rec):
        # the second creation has reached GitHub (which makes the run); its answer never comes
        if rec.json()["name"] == "Breaking Changes":
            running["proc"].send_signal(getattr(signal, sig))

    github_server.on_request("POST", CREATE, interrupt)
    github_server.dribble("POST", CREATE, nth=2)
    proc = running["proc"] = start_command("ci", "--org-id", "o", cwd=tmp_path / "work", env=env,
                                           drop=[d for d in CI_JOB_DROPS if "TOKEN" not in d])
    try:
        out, err = proc.communicate(timeout=BOUND)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 1 and err.strip().endswith("Aborted."), out + err
    runs = github_server.runs_by_name()
    assert list(runs) == ["Slim CI", "Breaking Changes"]
    assert [(r.status, r.conclusion) for r in runs.values()] == [("completed", "cancelled")] * 2
    assert open_runs(github_server) == []
