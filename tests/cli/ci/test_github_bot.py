"""The CI bot, the step base and the placeholder checks against the local GitHub stand-in, through
the real PyGithub client."""
import re

import pytest

from morvalink.cli.ci.github_bot import HEADER, MAX_COMMENT_BODY_LENGTH, CIConfig, GithubCIBot
from morvalink.cli.ci.github_models import GithubCheckConclusion, GithubEvent
from morvalink.cli.ci.steps.base import MAX_CHECK_RUN_OUTPUT_LENGTH, BaseCIStep, fit_text
from morvalink.cli.ci.steps.breaking_changes import BreakingChangesCheck
from morvalink.cli.ci.steps.cost_optimization import CostOptimizationCheck
from stand_ins import BOT_LOGIN, github_server  # noqa: F401  (fixture)


@pytest.fixture(autouse=True)
def _short_waits(monkeypatch):
    monkeypatch.setenv("MORVALINK_BREAKING_CHANGES_WAIT", "0")
    monkeypatch.setenv("MORVALINK_COST_OPTIMIZATION_WAIT", "0")
    monkeypatch.setenv("MORVALINK_GITHUB_REQUEST_INTERVAL", "0")


def make_bot(server, steps=(), **kw):
    event = GithubEvent(server.event_payload())
    return GithubCIBot(token="gh-secret", config=CIConfig(steps=list(steps)), event=event,
                       github_api_url=server.api_url, **kw)


class Recorder(BaseCIStep):
    """A step written in Python that records the inputs it receives."""
    seen = []

    def __init__(self):
        super().__init__(id="rec", name="Recorder")

    def run(self, transition, ci_schema):
        Recorder.seen.append((transition, ci_schema))
        self.on_start()
        self.on_success()


class Boom(BaseCIStep):
    def __init__(self):
        super().__init__(id="boom", name="Boom")

    def run(self):
        self.on_start()
        raise RuntimeError("step broke")


@pytest.mark.parametrize("owner, repo, number, dialect, schema", [
    ("Acme", "web-app.beta", 7, None, "morvalink_ci_Acme_web_app_beta_7"),
    ("acme-data", "dbt.models", 42, "postgres", "morvalink_ci_acme_data_dbt_models_42"),
    # within the dialect's length a long name stays as it is
    ("o" * 40, "r" * 20, 7, "duckdb", "morvalink_ci_" + "o" * 40 + "_" + "r" * 20 + "_7"),
    ("o" * 40, "r" * 7, 7, "postgres", "morvalink_ci_" + "o" * 40 + "_" + "r" * 7 + "_7"),
])
def test_ci_schema(github_server, owner, repo, number, dialect, schema):
    github_server.owner, github_server.repo, github_server.number = owner, repo, number
    assert make_bot(github_server, dialect=dialect).ci_schema == schema


def test_ci_schema_over_the_dialects_length_is_shortened_and_stays_apart(github_server):
    github_server.owner, github_server.repo = "o" * 40, "r" * 20
    names = []
    for number in (7, 8, 7):
        github_server.number = number
        names.append(make_bot(github_server, dialect="postgres").ci_schema)
    assert names[0] == names[2] != names[1]
    assert all(len(n) == 63 and re.fullmatch("morvalink_ci_" + "o" * 40 + "__[0-9a-f]{8}", n) for n in names)


def test_construction_reads_the_pull_request_and_its_issue(github_server):
    import github
    make_bot(github_server)
    assert [(r.method, r.path) for r in github_server.requests] == [
        ("GET", "/repos/acme/shop/pulls/7"), ("GET", "/repos/acme/shop/issues/7")]
    github_server.fail("GET", r"/pulls/7$", status=404)
    with pytest.raises(github.GithubException):
        make_bot(github_server)


def test_ci_schema_refuses_characters_outside_sql_names(github_server):
    github_server.repo = "shop;drop"
    bot = make_bot(github_server)
    with pytest.raises(ValueError, match="morvalink_ci_acme_shop;drop_7"):
        bot.ci_schema
    # told the warehouse's dialect, the bot refuses the name before any request
    github_server.requests.clear()
    with pytest.raises(ValueError, match="morvalink_ci_acme_shop;drop_7"):
        make_bot(github_server, dialect="postgres")
    assert github_server.requests == []


def test_comment_created_then_updated_only_when_the_bot_wrote_it(github_server):
    other = github_server.add_comment(HEADER + "someone copied the header", "mallory")
    near = github_server.add_comment("# Morvalink CI \U0001F4BF\nonly one line feed", BOT_LOGIN)
    bot = make_bot(github_server)
    bot.create_or_update_comment("first")
    bot.create_or_update_comment("second")
    mine = [c for c in github_server.comments if c not in (other, near)]
    assert len(mine) == 1 and mine[0]["body"] == HEADER + "second"
    assert other["body"] == HEADER + "someone copied the header"
    assert near["body"].endswith("only one line feed")
    bot.create_or_update_comment("")
    assert mine[0]["body"] == HEADER


@pytest.mark.parametrize("login, author", [("morvalink-app[bot]", "morvalink-app[bot]"), ("", BOT_LOGIN)])
def test_comment_login_is_a_setting(github_server, monkeypatch, login, author):
    theirs = github_server.add_comment(HEADER + "old", author)
    monkeypatch.setenv("MORVALINK_GITHUB_BOT_LOGIN", login)   # empty: the default login
    make_bot(github_server).create_or_update_comment("new")
    assert theirs["body"] == HEADER + "new" and len(github_server.comments) == 1


def test_long_comment_is_cut_to_githubs_limit(github_server):
    make_bot(github_server).create_or_update_comment("x" * (MAX_COMMENT_BODY_LENGTH + 1))
    body = github_server.comments[0]["body"]
    assert len(body) == MAX_COMMENT_BODY_LENGTH and body.startswith(HEADER)
    assert body.endswith("x\n\n\u2026 (cut to fit GitHub's limit)")


def test_placeholders_queue_then_run_in_order(github_server):
    bot = make_bot(github_server, [BreakingChangesCheck, CostOptimizationCheck])
    bot.run_steps(transition="T", retry=False, create_comment=print, ci_schema="ignored")
    runs = github_server.runs_by_name()
    assert list(runs) == ["Breaking Changes", "Cost Optimization"]
    creates = [r for r in github_server.requests if r.method == "POST"]
    assert [r.json() for r in creates] == [
        {"name": "Breaking Changes", "head_sha": "abc123", "status": "queued"},
        {"name": "Cost Optimization", "head_sha": "abc123", "status": "queued"}]
    # both queued before the first edit
    first_patch = next(i for i, r in enumerate(github_server.requests) if r.method == "PATCH")
    assert first_patch > github_server.requests.index(creates[1])
    bc = runs["Breaking Changes"]
    assert bc.history[1:] == [
        {"status": "in_progress"},
        {"output": {"title": "Breaking Changes", "summary": "Running check for breaking changes..."}},
        {"output": {"title": "Breaking Changes",
                    "summary": "Enable Breaking Changes in the Morvalink Cloud dashboard"}},
        {"status": "completed", "conclusion": "skipped"}]
    co = runs["Cost Optimization"]
    assert (co.status, co.conclusion) == ("completed", "skipped")
    assert co.output == {"title": "Cost Optimization",
                         "summary": "Enable cost optimization in the Morvalink Cloud dashboard"}
    # the token travels in the header only
    assert all(r.headers["Authorization"] == "token gh-secret" for r in github_server.requests)


def test_inputs_by_name_and_ci_schema_replaced(github_server):
    Recorder.seen.clear()
    bot = make_bot(github_server, [Recorder, BreakingChangesCheck])
    bot.run_steps(transition="T", ci_schema="caller's", unused=1)
    assert Recorder.seen == [("T", "morvalink_ci_acme_shop_7")]


def test_failing_step_cancels_every_open_check_run(github_server):
    bot = make_bot(github_server, [Recorder, Boom, CostOptimizationCheck])
    with pytest.raises(RuntimeError, match="step broke"):
        bot.run_steps(transition="T")
    runs = github_server.runs_by_name()
    assert (runs["Recorder"].status, runs["Recorder"].conclusion) == ("completed", "success")
    for name in ("Boom", "Cost Optimization"):
        assert (runs[name].status, runs[name].conclusion) == ("completed", "cancelled")
    assert len(runs["Cost Optimization"].history) == 2  # queued, then cancelled: it never ran


def test_github_error_on_an_edit_cancels_and_raises(github_server):
    github_server.fail("PATCH", r"/check-runs/\d+$", nth=1, status=500)
    bot = make_bot(github_server, [BreakingChangesCheck, CostOptimizationCheck])
    with pytest.raises(Exception) as info:
        bot.run_steps()
    assert type(info.value).__name__ == "GithubException"
    assert {(r.status, r.conclusion) for r in github_server.check_runs.values()} == {("completed", "cancelled")}


def test_step_base_output_rules(github_server):
    bot = make_bot(github_server, [BreakingChangesCheck])
    bot.run_steps()
    step = bot.queued_ci_steps[0]
    assert step.text is None and step.title == "Breaking Changes"
    run = github_server.runs_by_name()["Breaking Changes"]
    step.update_github_check_output(title="A", summary="S", text="T")
    step.update_github_check_output(title="B", summary="S2", text="")
    assert (step.title, step.summary, step.text) == ("B", "S2", "T")
    assert run.history[-2:] == [{"output": {"title": "A", "summary": "S", "text": "T"}},
                                {"output": {"title": "B", "summary": "S2"}}]
    too_long = MAX_CHECK_RUN_OUTPUT_LENGTH + 1
    step.update_github_check_output(title="L", summary="s" * too_long, text="t" * too_long)
    out = run.history[-1]["output"]
    assert len(out["summary"]) == len(out["text"]) == MAX_CHECK_RUN_OUTPUT_LENGTH


def test_base_run_and_unregistered_step():
    step = BaseCIStep(id="x", name="X")
    assert (step.title, step.summary, step.text, step.check_run) == (None, None, None, None)
    with pytest.raises(NotImplementedError):
        step.run()
    with pytest.raises(RuntimeError):
        step.on_start()


HEAD_CUT = "\n\n\u2026 (cut to fit GitHub's limit)"
TAIL_CUT = "(cut to fit GitHub's limit) \u2026\n\n"


@pytest.mark.parametrize("text, limit, tail, expected", [
    ("abc", 3, False, "abc"),                                       # fits: unchanged, no marker
    ("BEGIN" + "a" * 100, 60, False, "BEGIN" + "a" * (60 - 5 - len(HEAD_CUT)) + HEAD_CUT),
    ("a" * 100 + "END", 60, True, TAIL_CUT + "a" * (60 - 3 - len(TAIL_CUT)) + "END"),
])
def test_fit_text(text, limit, tail, expected):
    assert fit_text(text, limit, tail) == expected


def test_client_is_not_opened_when_given(github_server):
    import github
    client = github.Github(auth=github.Auth.Token("other"), base_url=github_server.url,
                           seconds_between_writes=0)
    bot = make_bot(github_server, client=client)
    assert bot._client is client
    bot.create_or_update_comment("x")
    assert github_server.requests[-1].headers["Authorization"] == "token other"
    assert GithubCheckConclusion.SKIPPED == "skipped"


def test_github_enterprise_api_prefix(github_server):
    github_server.prefix = "/api/v3"
    bot = make_bot(github_server, [BreakingChangesCheck])
    bot.run_steps()
    bot.create_or_update_comment("hello")
    assert github_server.runs_by_name()["Breaking Changes"].conclusion == "skipped"
    assert github_server.comments[0]["body"] == HEADER + "hello"
    assert all(r.path.startswith("/api/v3/repos/acme/shop/") for r in github_server.requests)


def test_placeholder_waits_default_to_five_and_thirty_seconds(github_server, monkeypatch):
    import time
    waits = []
    monkeypatch.delenv("MORVALINK_BREAKING_CHANGES_WAIT")
    monkeypatch.delenv("MORVALINK_COST_OPTIMIZATION_WAIT")
    monkeypatch.setattr(time, "sleep", waits.append)
    make_bot(github_server, [BreakingChangesCheck, CostOptimizationCheck]).run_steps()
    assert waits == [5.0, 30.0]


@pytest.mark.parametrize("variable, value", [
    ("MORVALINK_GITHUB_TIMEOUT", "nan"),           # read by every request
    ("MORVALINK_GITHUB_TIMEOUT", "0"),
    ("MORVALINK_GITHUB_REQUEST_INTERVAL", "-1"),   # read when the client opens
    ("MORVALINK_BREAKING_CHANGES_WAIT", "inf"),    # read when the check runs
    ("MORVALINK_COST_OPTIMIZATION_WAIT", "-5"),
])
def test_a_github_setting_out_of_range_names_the_variable(github_server, monkeypatch, variable, value):
    monkeypatch.setenv(variable, value)
    with pytest.raises(ValueError, match=f"^{variable} must be a number of seconds .*, not '{value}'$"):
        make_bot(github_server, [BreakingChangesCheck, CostOptimizationCheck]).run_steps()


def test_bot_needs_a_pull_request_in_the_event(github_server):
    with pytest.raises(Exception, match="Unable to determine pull request url"):
        GithubCIBot(token="t", config=CIConfig(steps=[]), event=GithubEvent({}), github_api_url=github_server.url)
