"""The alternative qualification pass and its own rewrite of joins written with USING."""
import pytest
import sqlglot
from sqlglot.errors import OptimizeError
from sqlglot.optimizer.qualify_columns import Resolver
from sqlglot.optimizer.scope import build_scope
from sqlglot.schema import ensure_schema

from morvalink.cli.lineage import custom_qualify as cq

ABC = {
    "a": {"id": "INT", "x": "INT", "y": "INT", "k": "INT"},
    "b": {"id": "INT", "x": "INT", "y": "INT", "k": "INT", "v": "INT"},
    "c": {"id": "INT", "x": "INT"},
}
ONLY_B_HAS_X = {"a": {"id": "INT", "k": "INT"}, "b": {"k": "INT", "x": "INT"}, "c": {"x": "INT"}}


def expand(sql, schema):
    """Runs the USING rewrite on the outer scope; returns (mapping, rewritten SQL)."""
    tree = sqlglot.parse_one(sql)
    scope = build_scope(tree)
    tables = cq._expand_using(scope, Resolver(scope, ensure_schema(schema)))
    return {name: list(sources) for name, sources in tables.items()}, tree.sql()


@pytest.mark.parametrize("sql, mapping, rewritten", [
    ("SELECT id, id AS k, b.id AS bid FROM a JOIN b USING (id) WHERE id > 1",
     {"id": ["a", "b"]},
     "SELECT COALESCE(a.id, b.id) AS id, COALESCE(a.id, b.id) AS k, b.id AS bid "
     "FROM a JOIN b ON a.id = b.id WHERE COALESCE(a.id, b.id) > 1"),
    ("SELECT a.k FROM a JOIN b USING (x, y)",
     {"x": ["a", "b"], "y": ["a", "b"]},
     "SELECT a.k FROM a JOIN b ON a.x = b.x AND a.y = b.y"),
    ("SELECT id FROM a JOIN b USING (id) JOIN c USING (id)",
     {"id": ["a", "b", "c"]},
     "SELECT COALESCE(a.id, b.id, c.id) AS id FROM a JOIN b ON a.id = b.id JOIN c ON a.id = c.id"),
    # a later USING join may take its column from the table of an earlier USING join
    ("SELECT v FROM c JOIN a USING (x) JOIN b USING (k)",
     {"x": ["c", "a"], "k": ["a", "b"]},
     "SELECT v FROM c JOIN a ON c.x = a.x JOIN b ON a.k = b.k"),
    ("SELECT id FROM a JOIN b ON a.k = b.k",
     {},
     "SELECT id FROM a JOIN b ON a.k = b.k"),
])
def test_using_rewrite(sql, mapping, rewritten):
    assert expand(sql, ABC) == (mapping, rewritten)


@pytest.mark.parametrize("sql, schema, column", [
    # the table of a join without USING is never offered to a later USING join
    ("SELECT a.id FROM a JOIN b ON a.k = b.k JOIN c USING (x)", ONLY_B_HAS_X, "x"),
    # a schema that does not describe the left-hand source
    ("SELECT 1 FROM d JOIN b USING (k)", ABC, "k"),
    # the joined table's columns are not consulted: only the left-hand side counts
    ("SELECT 1 FROM c JOIN b USING (v)", ABC, "v"),
    # the first failing column stops the pass
    ("SELECT 1 FROM a JOIN b USING (id, v, q)", ABC, "v"),
])
def test_using_column_without_left_hand_source_is_refused(sql, schema, column):
    with pytest.raises(OptimizeError) as info:
        expand(sql, schema)
    assert str(info.value) == f"Cannot automatically join: {column}."


def test_joins_before_the_failing_one_stay_rewritten():
    tree = sqlglot.parse_one("SELECT 1 FROM a JOIN b USING (id) JOIN c USING (k)")
    scope = build_scope(tree)
    with pytest.raises(OptimizeError, match="Cannot automatically join: k"):
        cq._expand_using(scope, Resolver(scope, ensure_schema(ONLY_B_HAS_X | {"a": {"id": "INT"}, "b": {"id": "INT"}})))
    assert tree.sql() == "SELECT 1 FROM a JOIN b ON a.id = b.id JOIN c USING (k)"


@pytest.mark.parametrize("sql, expected", [
    ("SELECT col FROM tbl", "SELECT tbl.col AS col FROM tbl"),
    ("SELECT * FROM tbl JOIN tbl2 USING (col)",
     "SELECT COALESCE(tbl.col, tbl2.col) AS col, tbl.n AS n FROM tbl JOIN tbl2 ON tbl.col = tbl2.col"),
    ("SELECT col, COUNT(*) AS n FROM tbl GROUP BY 1 ORDER BY n",
     "SELECT tbl.col AS col, COUNT(*) AS n FROM tbl GROUP BY tbl.col ORDER BY n"),
    ("WITH t AS (SELECT col AS c2 FROM tbl) SELECT c2 FROM t",
     "WITH t AS (SELECT tbl.col AS c2 FROM tbl) SELECT t.c2 AS c2 FROM t"),
])
def test_column_stage(sql, expected):
    tree = sqlglot.parse_one(sql)
    schema = {"tbl": {"col": "INT", "n": "INT"}, "tbl2": {"col": "INT"}}
    assert cq.qualify_columns_func_custom(tree, schema) is tree
    assert tree.sql() == expected


def test_qualify_with_its_defaults():
    tree = sqlglot.parse_one("SELECT col FROM tbl")
    assert cq.qualify(tree, schema={"tbl": {"col": "INT"}}).sql() == \
        'SELECT "tbl"."col" AS "col" FROM "tbl" AS "tbl"'


def test_qualify_with_every_flag_off_only_normalizes_and_qualifies_tables():
    tree = sqlglot.parse_one("SELECT Id FROM A JOIN B USING (ID)")
    off = dict(expand_alias_refs=False, isolate_tables=False, qualify_columns=False,
               validate_qualify_columns=False, quote_identifiers=False, identify=False)
    out = cq.qualify(tree, db="main", schema={"a": {"id": "INT"}, "b": {"id": "INT"}}, **off)
    assert out.sql() == "SELECT id FROM main.a AS a JOIN main.b AS b USING (id)"


def test_qualify_validates_only_when_asked():
    schema = {"tbl": {"col": "INT"}}
    with pytest.raises(OptimizeError, match="could not be resolved"):
        cq.qualify(sqlglot.parse_one("SELECT nope FROM tbl"), schema=schema)
    out = cq.qualify(sqlglot.parse_one("SELECT nope FROM tbl"), schema=schema, validate_qualify_columns=0)
    assert out.sql() == 'SELECT "nope" AS "nope" FROM "tbl" AS "tbl"'


def test_qualify_uses_the_dialect_for_normalization_and_quoting():
    tree = sqlglot.parse_one("SELECT Col FROM Tbl", read="snowflake")
    out = cq.qualify(tree, dialect="snowflake", schema={"TBL": {"COL": "INT"}})
    assert out.sql(dialect="snowflake") == 'SELECT "TBL"."COL" AS "COL" FROM "TBL" AS "TBL"'


def test_unknown_dialect_of_the_schema_reaches_the_caller():
    with pytest.raises(ValueError):
        cq.qualify(sqlglot.parse_one("SELECT 1"), dialect="no_such_dialect")
