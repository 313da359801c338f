"""The slim CI build on real dbt and DuckDB: a pull-request copy built against the main copy's
artifacts, upstream refs deferred to the main schema of the shared DuckDB file."""
from __future__ import annotations

import json
import types

import duckdb
import pytest

from conftest import envelope, run_cli
from cli.ci.conftest import CHANGED_CUSTOMER_ORDERS, FAILING_CUSTOMER_ORDERS, slim_ci_args

from morvalink.cli.ci.checks.slim_ci import get_slim_ci_success

MODELS = "model.slim_shop."


def results(pr):
    return {r["unique_id"]: r["status"] for r in json.loads((pr / "target" / "run_results.json").read_text())["results"]}


def tables(db, schema):
    with duckdb.connect(str(db), read_only=True) as con:
        return sorted(r[0] for r in con.execute(
            "select table_name from information_schema.tables where table_schema = ?", [schema]).fetchall())


def test_one_changed_model_builds_it_and_its_descendants_in_the_ci_schema(slim):
    main, pr = slim
    profiles = (pr / "profiles.yml").read_bytes()
    (pr / "models" / "customer_orders.sql").write_text(CHANGED_CUSTOMER_ORDERS)
    out = envelope(run_cli(*slim_ci_args(main, pr, "pr_1")))
    assert out["success"] is True and out["stderr"] == ""
    built = results(pr)
    assert {k for k in built if k.startswith(MODELS)} == {MODELS + "customer_orders", MODELS + "top_customers"}
    assert all(s in ("success", "pass") for s in built.values()) and len(built) == 4   # with the two tests
    assert tables(main.parent / "warehouse.duckdb", "pr_1") == ["customer_orders", "top_customers"]
    # The unchanged parents were read from the main schema.
    run_sql = (pr / "target" / "run" / "slim_shop" / "models" / "customer_orders.sql").read_text()
    assert '"main"."stg_orders"' in run_sql and '"main"."stg_customers"' in run_sql
    with duckdb.connect(str(main.parent / "warehouse.duckdb"), read_only=True) as con:
        assert con.execute("select customer_id, orders, biggest from pr_1.customer_orders order by 1").fetchall() \
            == [(1, 2, 20.0), (2, 1, 7.25), (3, 1, 12.0)]
    assert (pr / "profiles.yml").read_bytes() == profiles


def test_a_second_build_into_the_same_schema_replaces_the_first(slim):
    """The pull request's next push: slim CI builds again into the schema it built before, where
    dbt's two threads replace the first build's relations side by side. Each build fills dbt's
    relation cache of the selected nodes' schemas before its first node (as dbt's run results
    record it), so no thread caches a name that another is renaming."""
    main, pr = slim
    for model in ("stg_customers", "stg_orders"):
        path = pr / "models" / f"{model}.sql"
        path.write_text("-- changed in the pull request\n" + path.read_text())
    for build in ("first", "second"):
        out = envelope(run_cli(*slim_ci_args(main, pr, "pr_9")))
        assert out["success"] is True and out["stderr"] == "", (build, out)
        args = json.loads((pr / "target" / "run_results.json").read_text())["args"]
        assert (args["populate_cache"], args["cache_selected_only"]) == (True, True), build
        assert {k for k in results(pr) if k.startswith(MODELS)} == {
            MODELS + m for m in ("stg_customers", "stg_orders", "customer_names", "customer_orders", "top_customers")}
    assert tables(main.parent / "warehouse.duckdb", "pr_9") == [
        "customer_names", "customer_orders", "stg_customers", "stg_orders", "top_customers"]


def test_failing_model_gives_success_false_and_a_failure_verdict(slim):
    main, pr = slim
    (pr / "models" / "customer_orders.sql").write_text(FAILING_CUSTOMER_ORDERS)
    out = envelope(run_cli(*slim_ci_args(main, pr, "pr_2")))
    assert out["success"] is False
    built = results(pr)
    assert built[MODELS + "customer_orders"] == "error" and built[MODELS + "top_customers"] == "skipped"
    t = types.SimpleNamespace(after=types.SimpleNamespace(
        run_results=json.loads((pr / "target" / "run_results.json").read_text())))
    assert get_slim_ci_success(t) is False


def test_nothing_changed_builds_nothing(slim):
    main, pr = slim
    out = envelope(run_cli(*slim_ci_args(main, pr, "pr_3")))
    assert out["success"] is True
    assert json.loads((pr / "target" / "run_results.json").read_text())["results"] == []
    assert tables(main.parent / "warehouse.duckdb", "pr_3") == []


def test_retry_reruns_only_what_failed(slim, tmp_path):
    main, pr = slim
    (pr / "models" / "customer_orders.sql").write_text(FAILING_CUSTOMER_ORDERS)
    (pr / "models" / "customer_names.sql").write_text("select lower(name) as name from {{ ref('stg_customers') }}\n")
    first = envelope(run_cli(*slim_ci_args(main, pr, "pr_4")))
    assert first["success"] is False and results(pr)[MODELS + "customer_names"] == "success"
    last = tmp_path / "last"
    last.mkdir()
    (last / "run_results.json").write_bytes((pr / "target" / "run_results.json").read_bytes())
    (pr / "models" / "customer_orders.sql").write_text(CHANGED_CUSTOMER_ORDERS)
    again = envelope(run_cli(*slim_ci_args(main, pr, "pr_4", "1.8", "--retry", "--artifacts-dir-last-run", last)))
    assert again["success"] is True, again
    rerun = results(pr)
    assert {k for k in rerun if k.startswith(MODELS)} == {MODELS + "customer_orders", MODELS + "top_customers"}
    assert all(s in ("success", "pass") for s in rerun.values())


def test_without_retry_the_last_run_is_seeded_but_a_deferred_build_runs(slim, tmp_path):
    main, pr = slim
    last = tmp_path / "last"
    last.mkdir()
    (last / "run_results.json").write_text(json.dumps({"results": [], "elapsed_time": 0, "args": {}, "metadata": {}}))
    (pr / "models" / "customer_names.sql").write_text("select lower(name) as name from {{ ref('stg_customers') }}\n")
    out = envelope(run_cli(*slim_ci_args(main, pr, "pr_5", "1.8", "--artifacts-dir-last-run", last)))
    assert out["success"] is True
    assert {k for k in results(pr) if k.startswith(MODELS)} == {MODELS + "customer_names"}


def test_stale_results_are_never_read_as_this_builds(slim):
    """dbt stops before writing run results (a project that does not parse): the results left from an
    earlier run are set aside, so the build has none, and the verdict cannot be green."""
    main, pr = slim
    stale = {"results": [{"status": "success"}], "elapsed_time": 1.0, "args": {}, "metadata": {}}
    (pr / "target").mkdir()
    (pr / "target" / "run_results.json").write_text(json.dumps(stale))
    (pr / "models" / "customer_orders.sql").write_text("select {{ broken( }}\n")
    out = envelope(run_cli(*slim_ci_args(main, pr, "pr_6")))
    assert out["success"] is False
    assert not (pr / "target" / "run_results.json").exists()
    assert json.loads((pr / "target" / "run_results.stale.json").read_text()) == stale
    t = types.SimpleNamespace(after=types.SimpleNamespace(run_results=None))
    with pytest.raises(ValueError, match="no run results"):
        get_slim_ci_success(t)


@pytest.mark.parametrize("statuses,expected", [
    (["success", "pass"], True),
    (["success", "fail", "pass"], False),
    (["Success"], False),
    (["warn"], False),
    (["skipped", "success"], False),
    ([], True),
])
def test_verdict(statuses, expected):
    t = types.SimpleNamespace(after=types.SimpleNamespace(run_results={"results": [{"status": s} for s in statuses]}))
    assert get_slim_ci_success(t) is expected


def test_verdict_reads_every_entry():
    t = types.SimpleNamespace(after=types.SimpleNamespace(run_results={"results": [{"status": "fail"}, {}]}))
    with pytest.raises(KeyError):
        get_slim_ci_success(t)


def test_a_target_without_schema_key_still_builds_in_the_ci_schema(slim):
    """dbt-duckdb's schema key is optional; without it the build must not land in "main", over the
    main branch's tables."""
    main, pr = slim
    text = (pr / "profiles.yml").read_text()
    (pr / "profiles.yml").write_text(text.replace("      schema: main\n", ""))
    profiles = (pr / "profiles.yml").read_bytes()
    (pr / "models" / "customer_orders.sql").write_text(CHANGED_CUSTOMER_ORDERS)
    assert envelope(run_cli(*slim_ci_args(main, pr, "pr_8")))["success"] is True
    db = main.parent / "warehouse.duckdb"
    with duckdb.connect(str(db), read_only=True) as con:     # main's table is the main branch's
        columns = [r[0] for r in con.execute("describe main.customer_orders").fetchall()]
    assert "biggest" not in columns
    assert tables(db, "pr_8") == ["customer_orders", "top_customers"]
    assert (pr / "profiles.yml").read_bytes() == profiles
