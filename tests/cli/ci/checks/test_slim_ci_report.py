"""The slim CI report: alert and run line, the summary table with its truncation tries, the three
collapsible sections, HTML escaping of everything that comes from the project or from dbt."""
from __future__ import annotations

import copy
import html
import json
import re
import types
from pathlib import Path

import pytest

from morvalink.cli.ci.checks import slim_ci as sc
from morvalink.cli.ci.github_bot import HEADER, MAX_COMMENT_BODY_LENGTH

FIXTURE = Path(__file__).resolve().parents[3] / "fixtures" / "slim_ci_report"
SMALL = json.loads((FIXTURE / "small_run_results.json").read_text())


def transition(run_results):
    return types.SimpleNamespace(after=types.SimpleNamespace(run_results=run_results))


def result(unique_id, status="success", message="OK", execution_time=0.5, failures=None, **extra):
    entry = {"status": status, "timing": [], "thread_id": "Thread-1", "execution_time": execution_time,
             "adapter_response": {}, "message": message, "failures": failures, "unique_id": unique_id}
    entry.update(extra)
    return entry


def run(results, elapsed=1.0):
    return {"metadata": {"dbt_version": "1.8.10"}, "results": results, "elapsed_time": elapsed,
            "args": {"which": "build"}}


def test_small_report_is_exactly_the_fixture():
    assert sc.get_slim_ci_summary(transition(SMALL)) == (FIXTURE / "small_report.md").read_text()


def test_row_marks_in_the_order_the_truncation_drops_them():
    t = transition(run([result("model.p.a", "success"), result("model.p.b", "warn"), result("model.p.c", "error")]))
    assert re.findall(r"<tr><td>(&#\d+;)</td>", sc.get_slim_ci_summary_table(t)) == sc.ALL_EMOJIS
    # GitHub shows the entities as a check mark, an orange diamond and a cross
    assert [html.unescape(mark) for mark in sc.ALL_EMOJIS] == ["\u2705", "\U0001F538", "\u274C"]


@pytest.mark.parametrize("elapsed,shown", [(12.34, "12.0"), (4.56, "5.0"), (0.0456, "0.05"), (10.0, "10.0"),
                                           (9.96, "10.0"), (0, "0")])
def test_run_line(elapsed, shown):
    report = sc.get_slim_ci_summary(transition(run([result("model.p.a")], elapsed)), append_details=False)
    assert report.startswith(f"> [!Note]\n> - Run succeeded in {shown} seconds\n\n ### Summary\n<table")


@pytest.mark.parametrize("statuses,opener,emojis", [
    (["success", "pass"], "> [!Note]\n> - Run succeeded", ["&#9989;", "&#9989;"]),
    (["success", "error"], "> [!Warning]\n> - Run failed", ["&#9989;", "&#10060;"]),
    (["fail", "warn"], "> [!Warning]\n> - Run failed", ["&#10060;", "&#128312;"]),
    (["skipped"], "> [!Warning]\n> - Run failed", ["&#128312;"]),
])
def test_opener_and_row_classes(statuses, opener, emojis):
    t = transition(run([result(f"model.p.m{i}", s) for i, s in enumerate(statuses)]))
    report = sc.get_slim_ci_summary(t, append_details=False)
    assert report.startswith(opener)
    assert re.findall(r"<tr><td>(&#\d+;)</td>", report) == emojis


@pytest.mark.parametrize("seconds,shown", [(1.2345, "1.2"), (0.01234, "0.012"), (123.4, "123.0")])
def test_seconds_column(seconds, shown):
    table = sc.get_slim_ci_summary_table(transition(run([result("test.p.t.abc", execution_time=seconds)])))
    assert f"<td>test</td><td>t</td><td>{shown}</td>" in table


def test_empty_results_give_the_headings_and_no_rows():
    report = sc.get_slim_ci_summary(transition(run([])))
    assert report.startswith("> [!Note]\n")
    assert "<th></th><th>status</th><th>type</th><th>name</th><th>seconds</th><th>message</th><th>failures</th>" in report
    assert "<tbody></tbody>" in report
    assert report.count("</details>\n") == 3


def test_include_naming_no_class():
    table = sc.get_slim_ci_summary_table(transition(run([result("model.p.a")])), include=["nothing"])
    assert "<th>status</th>" in table and "<tbody></tbody>" in table


def test_project_and_dbt_texts_are_escaped():
    bad = '<img src=x onerror="alert(1)">'
    r = run([result(f"model.p.{bad}", status="error", message=f"{bad}\nline two", extra_key=bad)])
    r["metadata"][bad] = bad
    r["args"]["select"] = [bad]
    report = sc.get_slim_ci_summary(transition(r))
    assert "<img" not in report
    assert "&lt;img src=x onerror=&quot;alert(1)&quot;&gt;<br>line two" in report
    assert "<td>&#10060;</td>" in report            # the emoji column alone is written as it is


def with_message_length(n, statuses=("success", "error")):
    return run([result(f"model.p.m{i}", s, message="x" * n if s == "success" else "boom")
                for i, s in enumerate(statuses)])


def test_a_table_of_exactly_the_limit_is_taken_one_more_character_is_not():
    base = len(sc.get_slim_ci_summary_table(transition(with_message_length(0))))
    fits = transition(with_message_length(sc.MAX_GITHUB_COMMENT_LENGTH - base))
    table = sc.get_slim_ci_summary_table(fits)
    assert len(table) == sc.MAX_GITHUB_COMMENT_LENGTH
    assert sc.get_slim_ci_summary(fits, append_details=False).endswith(" ### Summary\n" + table)
    over = transition(with_message_length(sc.MAX_GITHUB_COMMENT_LENGTH - base + 1))
    report = sc.get_slim_ci_summary(over, append_details=False)
    second = sc.get_slim_ci_summary_table(over, include=sc.ALL_EMOJIS[1:])
    assert report.endswith(" ### Summary\n" + second + "\n" + sc.TRUNCATE_NOTIFICATION_HELPER + sc.PARTIAL_TRUNCATE_MSG)
    assert "xxxx" not in report.split("### Details")[0]


def test_when_no_try_fits_the_table_becomes_a_notice_and_details_follow():
    t = transition(run([result(f"model.p.m{i}", "error", message="e" * 5000) for i in range(20)]))
    report = sc.get_slim_ci_summary(t)
    assert " ### Summary\n" + sc.TRUNCATE_NOTIFICATION_HELPER + sc.FULL_TRUNCATE_MSG + "\n\n ### Details\n" in report
    assert report.endswith("<details><summary>Run results</summary>\n" + sc.FULL_TRUNCATE_MSG + "</details>\n")


def test_large_run_stays_under_githubs_limit():
    results = [result(f"model.shop.model_{i}", ["success", "error", "skipped"][i % 3],
                      message="Database Error in model: " + "long message " * 40) for i in range(3000)]
    report = sc.get_slim_ci_summary(transition(run(results, 812.5)))
    assert len(HEADER + "Slim CI Results:\n" + report) <= MAX_COMMENT_BODY_LENGTH     # the bot need not cut it
    assert sc.PARTIAL_TRUNCATE_MSG in report or sc.FULL_TRUNCATE_MSG in report
    assert report.count("</details>\n") == 3


def test_details_sections():
    t = transition(SMALL)
    assert sc.slim_ci_details_helper(t, "metadata") == \
        "<details><summary>Metadata</summary>\n" + sc.FULL_TRUNCATE_MSG + "</details>\n"
    named = sc.slim_ci_details_helper(t, "results", "run results", cur_len=0)
    assert named.startswith("<details><summary>Run results</summary>\n<table")
    assert sc.slim_ci_details_helper(t, "args", "", cur_len=0).startswith("<details><summary>Args</summary>")
    limit = sc.MAX_GITHUB_COMMENT_LENGTH
    assert "<th>dbt_version</th><td>1.8.10</td>" in sc.slim_ci_details_helper(t, "metadata", cur_len=limit - 1000)
    assert sc.FULL_TRUNCATE_MSG in sc.slim_ci_details_helper(t, "metadata", cur_len=limit - 10)
    yaml = sc.slim_ci_details_helper(t, "args", tabular=False, cur_len=0)
    assert yaml.startswith("<details><summary>Args</summary>\n```yaml\n{\n    \"") and yaml.endswith("\n```</details>\n")


def test_report_sections_in_order_and_without_details():
    report = sc.get_slim_ci_summary(transition(SMALL))
    order = [report.index(f"<summary>{n}</summary>") for n in ("Metadata", "Arguments", "Run results")]
    assert order == sorted(order)
    short = sc.get_slim_ci_summary(transition(SMALL), append_details=False)
    assert short.endswith("</table>") and "Details" not in short


@pytest.mark.parametrize("mutate,error", [
    (lambda r: r.pop("elapsed_time"), KeyError),
    (lambda r: r["results"][0].pop("timing"), KeyError),
    (lambda r: r["results"][0].update(unique_id="model.only"), ValueError),
])
def test_malformed_run_results_fail(mutate, error):
    r = copy.deepcopy(SMALL)
    mutate(r)
    with pytest.raises(error):
        sc.get_slim_ci_summary(transition(r))
