"""BigQuery helpers, through the client object held by the project's dbt connection (a stand-in)."""
from __future__ import annotations

import pytest

from . import bq_standin as bq
from .conftest import open_project


@pytest.fixture
def bq_project(project_copy, monkeypatch):
    bq.install_library(monkeypatch)
    return open_project(project_copy("proj_shop"), "bigquery", manifest_req=True)


@pytest.mark.parametrize("bytes_, cost", [(0, 0.0), (200, 1e-09), (10**12, 5.0)])
def test_dry_run_bytes_and_cost(bq_project, monkeypatch, bytes_, cost):
    from morvalink.cli.preview._bq_helper import bq_dry_run
    client = bq.Client(bytes_for=bytes_)
    bq.connect_to(monkeypatch, client)
    assert bq_dry_run(bq_project, "select 1") == (None, bytes_, cost)
    (_, sql, config), = client.calls
    assert sql == "select 1" and config.kw == {"dry_run": True, "use_query_cache": False}


@pytest.mark.parametrize("query", [None, ""])
def test_dry_run_without_sql(bq_project, monkeypatch, query):
    from morvalink.cli.preview._bq_helper import bq_dry_run
    client = bq.Client()
    bq.connect_to(monkeypatch, client)
    assert bq_dry_run(bq_project, query) == ("No compiled sql found.", None, None)
    assert bq_project.connection is not None and client.calls == []


def test_dry_run_rejected_and_no_byte_count(bq_project, monkeypatch):
    from morvalink.cli.preview._bq_helper import bq_dry_run
    bq.connect_to(monkeypatch, bq.Client(error=RuntimeError(
        "400 POST https://x?prettyPrint=false: Unrecognized name: foo\n\nLocation: US")))
    assert bq_dry_run(bq_project, "select foo") == ("Unrecognized name: foo", None, None)
    bq.connect_to(monkeypatch, bq.Client(bytes_for=None))
    err, b, c = bq_dry_run(bq_project, "select 1")
    assert err and b is None and c is None


def test_describe_reads_top_level_fields(bq_project, monkeypatch):
    from morvalink.cli.preview._bq_helper import bq_describe
    table = bq.Table([bq.Field("id", "INTEGER"), bq.Field("rec", "RECORD", [bq.Field("x", "STRING")])])
    client = bq.Client(tables={"p.d.t": table, "q.e.empty": bq.Table([])})
    bq.connect_to(monkeypatch, client)
    assert bq_describe(bq_project, "`p`.`d`.`t`") == ("", [{"name": "id", "type": "INTEGER"},
                                                          {"name": "rec", "type": "RECORD"}])
    assert bq_describe(bq_project, "q.e.empty") == ("", [])
    assert bq_describe(bq_project, "missing.x.y")[1] is None


@pytest.mark.parametrize("text, expected", [
    ("a prettyPrint=false: b prettyPrint=false: msg\n\nrest", "msg"),
    ("head\n\ntail", "head"),
    ("plain", "plain"),
    ("\n\nafter", ""),
])
def test_error_parse(text, expected):
    from morvalink.cli.preview._bq_helper import bq_error_parse
    assert bq_error_parse(Exception(text)) == expected


def test_validation_and_describe_on_bigquery(bq_project, monkeypatch):
    from morvalink.cli.preview.describe import describe_parallel
    from morvalink.cli.preview.validate import get_validation_parallel
    relation = bq_project.get_relation_name("model.shop.customers").replace("`", "")
    client = bq.Client(bytes_for=10**12, tables={relation: bq.Table([bq.Field("customer", "STRING")])})
    bq.connect_to(monkeypatch, client)
    out = get_validation_parallel(bq_project, ["model.shop.customers"])
    assert out["stdout"] == [{"errors": [], "bytes_processed": 10**12, "cost": 5.0}]
    # A node without compiled SQL: the dry run's answer, a database error without context.
    out = get_validation_parallel(bq_project, ["model.shop.ghost"], recompile=True)
    assert out["stdout"] == [{"errors": [{"node_id": "model.shop.ghost", "type": "DatabaseError",
                                          "msg": "No compiled sql found.", "dialect": "bigquery",
                                          "context": None}], "bytes_processed": None, "cost": None}]
    out = describe_parallel(bq_project, ["model.shop.customers"])
    assert out["stdout"] == [{"errors": [], "column_dict": [{"name": "customer", "type": "STRING"}]}]
