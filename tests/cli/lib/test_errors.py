"""Per-node error records, their kinds and their SQL context."""
import json
import pickle
import sys

import pytest

from morvalink.cli.dbt.dialect import DBTDialect
from morvalink.cli.lib.errors import (MorvalinkCliError, MorvalinkErrorType, build_sqlglot_context,
                                      format_jinja_sql)


def qualify():
    pass


def pushdown_projections():
    pass


def test_kinds_in_order_and_as_text():
    assert [(k.name, k.value) for k in MorvalinkErrorType] == [
        ("FILE_NOT_FOUND", "FileNotFoundError"), ("DATABASE_ERROR", "DatabaseError"),
        ("OPTIMIZE_ERROR", "OptimizeError"), ("PARSE_ERROR", "ParseError"),
        ("CYCLE_ERROR", "CycleError"), ("NO_CONTENTS_ERROR", "NoContentsError"),
        ("MISCELLANEOUS_ERROR", "MiscellaneousError")]
    kind = MorvalinkErrorType.PARSE_ERROR
    assert kind == "ParseError" and str(kind) == "ParseError" and f"{kind}" == "ParseError"
    assert json.dumps(kind) == '"ParseError"'


def test_record_dictionary_and_repr():
    rec = MorvalinkCliError("model.shop.orders", MorvalinkErrorType.FILE_NOT_FOUND,
                            "Node not found: orders", "duckdb")
    d = rec.to_dict()
    assert list(d) == ["node_id", "type", "msg", "dialect", "context"]
    assert d == {"node_id": "model.shop.orders", "type": "FileNotFoundError",
                 "msg": "Node not found: orders", "dialect": "duckdb", "context": None}
    assert type(d["type"]) is str
    assert repr(rec) == ("{'node_id': 'model.shop.orders', 'type': 'FileNotFoundError', "
                         "'msg': 'Node not found: orders', 'dialect': 'duckdb', 'context': None}")
    assert not isinstance(rec, BaseException)


def test_dialect_member_is_kept_and_written_as_text():
    rec = MorvalinkCliError(node_id="m", type=MorvalinkErrorType.NO_CONTENTS_ERROR, msg=None,
                            dialect=DBTDialect.BIGQUERY)
    d = rec.to_dict()
    assert d["dialect"] is DBTDialect.BIGQUERY
    assert json.loads(json.dumps(d)) == {"node_id": "m", "type": "NoContentsError", "msg": None,
                                         "dialect": "bigquery", "context": None}


def test_kind_given_as_value_text():
    rec = MorvalinkCliError("m", "CycleError", "x", "duckdb")
    assert rec.to_dict()["type"] == "CycleError"
    assert rec.type == "CycleError"  # stored unchanged


def test_records_pickle_by_reference():
    rec = MorvalinkCliError("m", MorvalinkErrorType.PARSE_ERROR, "bad", DBTDialect.DUCKDB)
    rec.attach_context("select 1", [qualify])
    back = pickle.loads(pickle.dumps(rec))
    assert type(back) is MorvalinkCliError and back.to_dict() == rec.to_dict()


@pytest.mark.parametrize("dialect", [DBTDialect.DUCKDB, "duckdb"])
def test_records_cross_a_process_boundary_as_their_five_fields(dialect):
    rec = MorvalinkCliError("m", "ParseError", "bad", dialect, {"sql": "x", "adj_rules": "[]"})
    rec.extra = object()  # not a field: stays home
    back = pickle.loads(pickle.dumps(rec))
    assert vars(back) == {"node_id": "m", "type": "ParseError", "msg": "bad", "dialect": dialect,
                          "context": {"sql": "x", "adj_rules": "[]"}}
    assert type(back.dialect) is type(dialect) and repr(back) == repr(rec)


@pytest.mark.parametrize("sql, rules, expected", [
    ("", [], {"sql": "", "adj_rules": "[]"}),
    (" \n\t\n  \r\n", [], {"sql": "", "adj_rules": "[]"}),
    ("  select a  \n\n   \nfrom t\r\n", [qualify, pushdown_projections],
     {"sql": "  select a  \nfrom t", "adj_rules": "[qualify, pushdown_projections]"}),
    ("a\x0bb\x1cc\u2028d", [], {"sql": "a\nb\nc\nd", "adj_rules": "[]"}),
    (None, [], {}),
    ("select 1", None, {}),
    ("select 1", [object()], {}),
])
def test_build_sqlglot_context(sql, rules, expected):
    ctx = build_sqlglot_context(sql, rules)
    assert ctx == expected and list(ctx) == list(expected)


def test_rule_names_outside_ascii_are_escaped():
    def règle():
        pass
    assert build_sqlglot_context("x", [règle])["adj_rules"] == "[r\\u00e8gle]"


def test_attach_context_replaces_and_survives_bad_input():
    rec = MorvalinkCliError("m", MorvalinkErrorType.OPTIMIZE_ERROR, "x", "duckdb")
    assert rec.attach_context(sql="select 1", func_rules=[qualify], format_sql=False) is None
    assert rec.to_dict()["context"] == {"sql": "select 1", "adj_rules": "[qualify]"}
    rec.attach_context("select 2", [])
    assert rec.context == {"sql": "select 2", "adj_rules": "[]"}
    rec.attach_context(None, None)
    assert rec.to_dict()["context"] == {}


def test_formatting_on_request():
    ctx = build_sqlglot_context("select   a,b from {{ ref('x') }}", [], format_sql=True)
    assert ctx["sql"] == format_jinja_sql("select   a,b from {{ ref('x') }}")
    assert ctx["sql"] != "select   a,b from {{ ref('x') }}"


def test_formatter_rejection_keeps_the_text():
    bad = "select a) from t"
    assert format_jinja_sql(bad) == bad
    assert build_sqlglot_context(bad, [], True)["sql"] == bad


def test_missing_formatter_empties_the_context(monkeypatch):
    monkeypatch.setitem(sys.modules, "sqlfmt.api", None)
    assert build_sqlglot_context("select 1", [], True) == {}
    with pytest.raises(ImportError):
        format_jinja_sql("select 1")
