"""The GitHub event, the pull request it names, and the check-run vocabulary."""
import json

import pydantic
import pytest

from morvalink.cli.ci.github_models import (GithubCheckConclusion, GithubCheckStatus, GithubEvent,
                                            MergeStateStatus, PullRequestInfo)
from morvalink.cli.ci import github_models

PR = "https://api.github.com/repos/acme/shop/pulls/12"


@pytest.mark.parametrize("url, expected", [
    (PR, ("acme", "shop", 12)),
    ("http://127.0.0.1:8080/repos/a-b/c.d/pulls/3", ("a-b", "c.d", 3)),
    # GitHub Enterprise: the API lives under /api/v3
    ("https://ghe.example.com/api/v3/repos/acme/shop/pulls/44", ("acme", "shop", 44)),
])
def test_pull_request_url_parts(url, expected):
    info = PullRequestInfo.create_from_pull_request_url(url)
    assert (info.owner, info.repo, info.pr_number) == expected
    assert isinstance(info, pydantic.BaseModel)


@pytest.mark.parametrize("url, error", [
    (PR + "/", ValueError),                                         # nine pieces
    ("https://x/extra/repos/acme/shop/pulls/1", ValueError),        # a prefix that is not /api/v3
    ("api.github.com/repos/acme/shop/pulls/1", ValueError),         # no scheme: six pieces
    ("https://api.github.com/repos/acme/shop/pulls/twelve", ValueError),
    ("https://ghe.example.com/api/v4/repos/acme/shop/pulls/4", ValueError),
])
def test_pull_request_url_refused(url, error):
    with pytest.raises(error):
        PullRequestInfo.create_from_pull_request_url(url)


def test_derived_values_and_validation():
    info = PullRequestInfo(owner="acme", repo="shop", pr_number=12)
    assert info.full_repo_path == "acme/shop" and info.pr_id == "acme_shop_12"
    with pytest.raises(pydantic.ValidationError):
        PullRequestInfo(owner="acme", repo="shop")


def test_event_kinds_on_empty_payload():
    event = GithubEvent({})
    assert not any([event.is_review, event.is_comment, event.is_comment_added, event.is_pull_request,
                    event.is_pull_request_closed])
    assert event.pull_request_comment_body is None
    with pytest.raises(Exception, match="Unable to determine pull request url"):
        event.pull_request_url


@pytest.mark.parametrize("payload, url", [
    ({"review": {"pull_request_url": "R"}, "pull_request": {"_links": {"self": {"href": "P"}}}}, "R"),
    ({"comment": {"body": "hi"}, "action": "deleted", "issue": {"pull_request": {"url": "I"}}}, "I"),
    ({"comment": {"body": ""}, "pull_request": {"_links": {"self": {"href": "P"}}}}, "P"),
])
def test_url_rule_order(payload, url):
    assert GithubEvent.from_obj(payload).pull_request_url == url


def test_comment_kinds():
    deleted = GithubEvent({"comment": {"body": "x"}, "action": "deleted"})
    assert deleted.is_comment and not deleted.is_comment_added and deleted.pull_request_comment_body is None
    added = GithubEvent({"comment": {"body": "x"}})
    assert added.is_comment_added and added.pull_request_comment_body == "x"
    assert GithubEvent({"pull_request": {"a": 1}, "action": "closed"}).is_pull_request_closed
    assert not GithubEvent({"pull_request": None, "action": "closed"}).is_pull_request_closed
    with pytest.raises(KeyError, match="issue"):
        GithubEvent({"comment": {"body": "x"}, "pull_request": {"x": 1}}).pull_request_url


def test_event_file_is_utf8_and_info_cached(tmp_path, monkeypatch):
    path = tmp_path / "event.json"
    payload = {"pull_request": {"_links": {"self": {"href": PR}}, "title": "caf\u00e9 \u2603"}}
    path.write_bytes(json.dumps(payload, ensure_ascii=False).encode("utf-8"))
    monkeypatch.setenv("GITHUB_EVENT_PATH", str(path))
    monkeypatch.setenv("PYTHONIOENCODING", "latin-1")
    event = GithubEvent.from_env()
    assert event.payload["pull_request"]["title"] == "caf\u00e9 \u2603"
    first = event.pull_request_info
    event.payload["pull_request"]["_links"]["self"]["href"] = "https://x/repos/o/r/pulls/1"
    assert event.pull_request_info is first


@pytest.mark.parametrize("enum", [GithubCheckStatus, GithubCheckConclusion, MergeStateStatus])
def test_each_status_reads_as_its_value_and_answers_for_itself(enum):
    for member in enum:
        # GitHub's own words: the lower-case name, as JSON and as text
        assert member == member.value == member.name.lower()
        assert json.dumps(member) == f'"{member.value}"' and f"{member}" == str(member) == member.value
        assert [other for other in enum if getattr(member, f"is_{other.value}")] == [member]


def test_test_failure_is_an_exception_that_crosses_processes():
    import pickle
    with pytest.raises(Exception) as info:
        raise github_models.TestFailure("red")
    again = pickle.loads(pickle.dumps(info.value))
    assert type(again) is github_models.TestFailure and again.args == ("red",)
