"""The SQL texts each dialect gets and how each dialect's answer is read: tables of cases, on real
project models of every dialect (built on the DuckDB fixture; no warehouse is reached)."""
from __future__ import annotations

import json

import pytest

from .conftest import open_project

DIALECTS = ["bigquery", "snowflake", "databricks", "redshift", "postgres", "duckdb"]


@pytest.fixture
def shop(project_copy):
    return project_copy("proj_shop")


def as_dicts(record):
    return record.to_dict()


@pytest.mark.parametrize("dialect, head", [("snowflake", "EXPLAIN USING JSON (\n"),
                                           ("redshift", "EXPLAIN (\n"), ("postgres", "EXPLAIN (\n"),
                                           ("databricks", "EXPLAIN (\n"), ("duckdb", "EXPLAIN (\n")])
def test_explain_text_per_dialect(dialect, head):
    from morvalink.cli.preview.validate import explain_text
    assert explain_text(dialect, "select 1\nfrom t\n") == head + "    select 1\n    from t\n)\n"


SNOW_PLAN = json.dumps([{"content": json.dumps({"GlobalStats": {"bytesAssigned": 10**9}})}])
BRICKS_FAIL = json.dumps([{"plan": "Error occurred during query planning: "},
                          {"plan": "[TABLE_OR_VIEW_NOT_FOUND] nope"}])
BRICKS_OK = json.dumps([{"plan": "== Physical Plan ==\n* Project", "extra": None, "flag": True}])


@pytest.mark.parametrize("dialect, raw, expected", [
    ("snowflake", ("", SNOW_PLAN, "select 1"), ([], 10**9, 0.005)),
    ("snowflake", ("Database Error in macro\n  002003 (42S02): SQL compilation error: no table", None,
                   "select 1"), (["SQL compilation error: no table"], None, None)),
    ("databricks", ("", BRICKS_FAIL, "select 1"), (["[TABLE_OR_VIEW_NOT_FOUND] nope"], None, None)),
    ("databricks", ("", BRICKS_OK, "select 1"), ([], None, None)),
    ("redshift", ("Compilation Error\n   bad jinja  ", None, "select 1"), (["bad jinja"], None, None)),
    ("redshift", ("all fine, nothing written", None, "select 1"), ([], None, None)),
    ("postgres", ("", "[]", "select 1"), ([], None, None)),
    ("duckdb", ("Runtime Error\n  Binder Error: no column", None, "select x"),
     (["Binder Error: no column"], None, None)),
    ("bigquery", (("Syntax error: Unexpected", None, None), None, "selec 1"),
     (["Syntax error: Unexpected"], None, None)),
    ("bigquery", ((None, 10**12, 5.0), None, "select 1"), ([], 10**12, 5.0)),
])
def test_process_validation_dialect(shop, dialect, raw, expected):
    from morvalink.cli.preview.validate import process_validation_dialect
    out = process_validation_dialect(open_project(shop, dialect), "model.shop.customers", raw).to_dict()
    msgs, bytes_, cost = expected
    assert [e["msg"] for e in out["errors"]] == msgs
    assert all(e["type"] == "DatabaseError" and e["dialect"] == dialect for e in out["errors"])
    assert all(e["context"] == {"sql": raw[2], "adj_rules": "[]"} for e in out["errors"])
    assert (out["bytes_processed"], out["cost"]) == (bytes_, cost)


@pytest.mark.parametrize("dialect, raw, kind, msg", [
    # BigQuery: the dry run's own answer, a database error without context.
    ("bigquery", (("No compiled sql found.", None, None), None, None), "DatabaseError",
     "No compiled sql found."),
    ("postgres", ("Compiled SQL not found for ghost", None, None), "FileNotFoundError",
     "Compiled SQL not found for ghost"),
])
def test_validation_without_sql(shop, dialect, raw, kind, msg):
    from morvalink.cli.preview.validate import process_validation_dialect
    out = process_validation_dialect(open_project(shop, dialect), "model.shop.ghost", raw).to_dict()
    assert out == {"errors": [{"node_id": "model.shop.ghost", "type": kind, "msg": msg,
                               "dialect": dialect, "context": None}],
                   "bytes_processed": None, "cost": None}


@pytest.mark.parametrize("dialect, relation, query, keys", [
    ("snowflake", "DB.SCH.T", "DESCRIBE TABLE DB.SCH.T\n", ("name", "type")),
    ("databricks", "`d`.`s`.`t`", "DESCRIBE TABLE `d`.`s`.`t`\n", ("col_name", "data_type")),
    ("duckdb", '"db"."main"."t"', 'DESCRIBE TABLE "db"."main"."t"\n', ("column_name", "column_type")),
    ("redshift", "d.s.t", "SHOW COLUMNS FROM TABLE d.s.t\n", ("column_name", "data_type")),
    ("postgres", '"analytics"."staging"."orders"',
     "SELECT * FROM information_schema.columns WHERE table_schema = 'staging' AND table_name = 'orders'"
     " ORDER BY ordinal_position\n", ("column_name", "data_type")),
    # Names are taken apart at the dots outside quotes and written as escaped literals.
    ("postgres", '"db"."o\'brien"."a.b"',
     "SELECT * FROM information_schema.columns WHERE table_schema = 'o''brien' AND table_name = 'a.b'"
     " ORDER BY ordinal_position\n", ("column_name", "data_type")),
])
def test_column_query_per_dialect(dialect, relation, query, keys):
    from morvalink.cli.preview.describe import column_query
    assert column_query(dialect, relation) == (query, keys)


def test_postgres_relation_of_two_parts_is_refused():
    from morvalink.cli.preview.describe import column_query
    with pytest.raises(ValueError, match="Relation name without database"):
        column_query("postgres", "schema.table")


@pytest.mark.parametrize("sql, limit, expected", [
    ("select 1\nfrom t\n", 100, "select * from (\nselect 1\nfrom t\n) as qp limit 100\n"),
    ("select 1", None, "select * from (\nselect 1\n) as qp \n"),
    ("select 1", 0, "select * from (\nselect 1\n) as qp limit 0\n"),
    ("select 1", -3, "select * from (\nselect 1\n) as qp limit -3\n"),
    # A literal spanning lines keeps its exact text; a comment on the last line stays closed.
    ("select 'a\n  b' as x -- note", 5, "select * from (\nselect 'a\n  b' as x -- note\n) as qp limit 5\n"),
    ("select 1\r\n", 1, "select * from (\nselect 1\n) as qp limit 1\n"),
])
def test_preview_sql(sql, limit, expected):
    from morvalink.cli.preview.query import preview_sql
    assert preview_sql(sql, limit) == expected


@pytest.mark.parametrize("pair, kind, msg, preview", [
    (("anything", "[]"), None, None, "[]"),
    (("Database Error\n boom", '[{"a": 1}]'), None, None, '[{"a": 1}]'),
    (("Could not get compiled sql for model", None), "FileNotFoundError",
     "Could not get compiled sql for model", None),
    (("x\nCompilation Error\n  bad \n", None), "DatabaseError", "bad", None),
    (("Runtime Error\n  Catalog Error: no t", None), "DatabaseError", "Catalog Error: no t", None),
    (("no banner here", None), "MiscellaneousError", "no banner here", None),
])
def test_process_preview_output(shop, pair, kind, msg, preview):
    from morvalink.cli.preview.query import process_preview_output
    out = process_preview_output(open_project(shop, "duckdb"), "model.shop.customers", pair).to_dict()
    assert out["preview"] == preview
    assert [(e["type"], e["msg"]) for e in out["errors"]] == ([(kind, msg)] if kind else [])


@pytest.mark.parametrize("pair, kind, msg", [
    (("Database Error in x\n  relation missing ", None), "DatabaseError", "in x\n  relation missing"),
    (("Runtime Error\n  Catalog Error: Table t does not exist", None), "DatabaseError",
     "Catalog Error: Table t does not exist"),
    (("ok", []), "DatabaseError", "No columns found for model.shop.customers in database."),
    (("Can't find relation x in manifest after compiling.", None), "FileNotFoundError",
     "Can't find relation x in manifest after compiling."),
    (("", None), "FileNotFoundError", ""),
])
def test_process_describe_output(shop, pair, kind, msg):
    from morvalink.cli.preview.describe import process_describe_output
    out = process_describe_output(open_project(shop, "duckdb"), "model.shop.customers", pair).to_dict()
    assert out["column_dict"] is None
    assert [(e["type"], e["msg"]) for e in out["errors"]] == [(kind, msg)]


def test_output_records_put_errors_first():
    from morvalink.cli.preview.describe import DescribeOutput
    from morvalink.cli.preview.query import PreviewOutput
    from morvalink.cli.preview.validate import ValidationOutput
    assert list(ValidationOutput(None, 1, 2.0).to_dict().items()) == [
        ("errors", []), ("bytes_processed", 1), ("cost", 2.0)]
    assert list(PreviewOutput(None, "[]").to_dict()) == ["errors", "preview"]
    assert DescribeOutput(None, None).to_dict() == {"errors": [], "column_dict": None}
