"""Typed column edges and model column graphs, on trees qualified and optimized the way the
lineage preparation does it."""
from __future__ import annotations

import networkx as nx
import pytest
import sqlglot
from sqlglot import exp

from morvalink.cli.lineage import lineage as L

M = "db_____s_____m"
T = "db_____s_____t"
U = "db_____s_____u"
EX = f"SELECT {T}.a AS a, CAST({T}.b AS INT) AS b FROM {T} AS {T} WHERE {T}.c > 0"


def edges(prepare, sql, filters=None, optimized=True, name=M):
    graph, cycle = L.model_column_graph(name, prepare(sql, optimized=optimized), [name], "duckdb", filters)
    assert cycle is None, cycle
    return {(u, v): sorted(d["ntype"]) for u, v, d in graph.edges(data=True)}


@pytest.mark.parametrize("filters, expected", [
    (None, {(f"{M}.a", f"{T}.a"): ["as_is"], (f"{M}.b", f"{T}.b"): ["transform"],
            (f"{M}.a", f"{T}.c"): ["filter"], (f"{M}.b", f"{T}.c"): ["filter"]}),
    (["as_is"], {(f"{M}.a", f"{T}.a"): ["as_is"]}),
    (["filter"], {(f"{M}.a", f"{T}.c"): ["filter"], (f"{M}.b", f"{T}.c"): ["filter"]}),
    (["having"], {}),
    (["nothing"], {}),
])
def test_worked_example_and_filters(prepare, filters, expected):
    assert edges(prepare, EX, filters) == expected


@pytest.mark.parametrize("sql, expected", [
    # a column read by a projection and by WHERE: one edge, both kinds
    (f"SELECT {T}.c AS c FROM {T} AS {T} WHERE {T}.c > 0", {(f"{M}.c", f"{T}.c"): ["as_is", "filter"]}),
    # a literal projection still depends on the grouping
    (f"SELECT 1 AS one FROM {T} AS {T} GROUP BY {T}.g", {(f"{M}.one", f"{T}.g"): ["group_by"]}),
    # named window: its columns are transform edges
    (f"SELECT SUM({T}.x) OVER w AS s FROM {T} AS {T} WINDOW w AS (PARTITION BY {T}.p ORDER BY {T}.o)",
     {(f"{M}.s", f"{T}.x"): ["transform"], (f"{M}.s", f"{T}.p"): ["transform"],
      (f"{M}.s", f"{T}.o"): ["transform"]}),
    # through a CTE: the intermediate column is spliced out and the kinds compose along the path
    (f"WITH c AS (SELECT CAST({T}.a AS INT) AS a FROM {T} AS {T}) SELECT c.a AS a FROM c AS c",
     {(f"{M}.a", f"{T}.a"): ["transform"]}),
    # a table alias is resolved to the table
    (f"SELECT x.a AS a FROM {T} AS x", {(f"{M}.a", f"{T}.a"): ["as_is"]}),
    # HAVING and QUALIFY have kinds of their own
    (f"SELECT {T}.g AS g FROM {T} AS {T} GROUP BY {T}.g HAVING SUM({T}.x) > 1",
     {(f"{M}.g", f"{T}.g"): ["as_is", "group_by"], (f"{M}.g", f"{T}.x"): ["having"]}),
    (f"SELECT {T}.a AS a FROM {T} AS {T} QUALIFY ROW_NUMBER() OVER (PARTITION BY {T}.g ORDER BY {T}.o) = 1",
     {(f"{M}.a", f"{T}.a"): ["as_is"], (f"{M}.a", f"{T}.g"): ["qualify"], (f"{M}.a", f"{T}.o"): ["qualify"]}),
    # join keys of both tables
    (f"SELECT {T}.a AS a FROM {T} AS {T} LEFT JOIN {U} AS {U} ON {T}.a = {U}.a",
     {(f"{M}.a", f"{T}.a"): ["as_is", "join_key"], (f"{M}.a", f"{U}.a"): ["join_key"]}),
    # two equal branches give one source
    (f"SELECT {T}.a AS a FROM {T} AS {T} UNION ALL SELECT {T}.a AS a FROM {T} AS {T}",
     {(f"{M}.a", f"{T}.a"): ["as_is"]}),
])
def test_edges(prepare, sql, expected):
    assert edges(prepare, sql, optimized=False) == expected


@pytest.mark.parametrize("column, kind", [("plain_name", "as_is"), ("count_star()", "transform"),
                                          ("x=f(y)", "transform")])
def test_quoted_names_holding_a_call_read_as_transform(prepare, column, kind):
    # the projection's textual form shows such a name like a function call
    tree = prepare(f'SELECT {T}."{column}" AS "{column}" FROM {T} AS {T}',
                   schema={T: {column: "int"}}, optimized=False)
    graph, _ = L.model_column_graph(M, tree, [M], "duckdb")
    assert {(u, v): d["ntype"] for u, v, d in graph.edges(data=True)} == {
        (f"{M}.{column}", f"{T}.{column}"): [kind]}


def test_where_predicate_pushed_into_join_stays_a_filter(prepare):
    sql = f"SELECT t.a AS a FROM {T} AS t JOIN {U} AS u ON t.a = u.a WHERE u.d > 0"
    tree = prepare(sql)
    assert "AND" in tree.find(exp.Join).args["on"].sql()  # the optimizer moved the predicate
    assert edges(prepare, sql) == {(f"{M}.a", f"{T}.a"): ["as_is", "join_key"],
                                   (f"{M}.a", f"{U}.a"): ["join_key"], (f"{M}.a", f"{U}.d"): ["filter"]}


def test_set_operation_outputs_are_named_by_the_leftmost_branch(prepare):
    sql = f"SELECT a AS k FROM {T} UNION ALL SELECT d AS zz FROM {U} UNION ALL SELECT b AS yy FROM {T}"
    assert edges(prepare, sql) == {(f"{M}.k", f"{T}.a"): ["as_is"], (f"{M}.k", f"{U}.d"): ["as_is"],
                                   (f"{M}.k", f"{T}.b"): ["as_is"]}


def test_parenthesised_branches_keep_their_edges(prepare):
    sql = f"(SELECT a AS k FROM {T}) UNION ALL (SELECT d AS k FROM {U})"
    assert edges(prepare, sql) == {(f"{M}.k", f"{T}.a"): ["as_is"], (f"{M}.k", f"{U}.d"): ["as_is"]}


def test_union_inside_a_subquery_does_not_replace_the_query(prepare):
    sql = (f"SELECT t.a AS a FROM {T} AS t WHERE EXISTS "
           f"(SELECT 1 FROM (SELECT u.a FROM {U} AS u UNION SELECT u.d FROM {U} AS u) AS s WHERE s.a = t.b)")
    got = edges(prepare, sql, optimized=False)
    assert got[(f"{M}.a", f"{T}.a")] == ["as_is"]
    assert got[(f"{M}.a", f"{T}.b")] == ["filter"]


def test_recursive_cte_swapping_columns_is_a_cycle(prepare):
    sql = (f"WITH RECURSIVE r AS (SELECT t.a AS a, t.b AS b FROM {T} AS t UNION ALL "
           f"SELECT r.b AS a, r.a AS b FROM r) SELECT r.a AS a, r.b AS b FROM r")
    graph, cycle = L.model_column_graph(M, prepare(sql, optimized=False), [M], "duckdb")
    assert graph is None
    assert sorted(cycle) == [("r.a", "r.b"), ("r.b", "r.a")]


def test_unqualified_columns_are_dropped():
    tree = sqlglot.parse_one(f"SELECT a AS a FROM {T} AS {T}")
    graph, _ = L.model_column_graph(M, tree, [M], "duckdb")
    assert list(graph.edges) == []


def test_add_sel_edge_unites_kinds_and_skips_self_edges():
    g = nx.DiGraph()
    sel = sqlglot.parse_one('SELECT t.a AS "a"').selects[0]
    L.add_sel_edge(g, "m", sel, "t.a", ["as_is"])
    L.add_sel_edge(g, "m", sel, "t.a", ["filter"])
    L.add_sel_edge(g, "t", sel, "t.a", ["as_is"])
    assert sorted(g.edges["m.a", "t.a"]["ntype"]) == ["as_is", "filter"]
    assert list(g.edges) == [("m.a", "t.a")]


def test_lineage_select_and_union_helper():
    select = sqlglot.parse_one("SELECT a, b FROM t")
    b = select.selects[1]
    assert L.lineage_select(select, b) is select and select.selects == [b]
    union = sqlglot.parse_one("SELECT a FROM t UNION SELECT b FROM u UNION SELECT c FROM v")
    assert L.lineage_select(union, None).sql() == "SELECT c FROM v"
    pairs = L.union_helper(union, "m")
    assert [(n, s.sql()) for n, s in pairs] == [("m", "SELECT c FROM v"), ("m", "SELECT a FROM t"),
                                               ("m", "SELECT b FROM u")]
    cte = sqlglot.parse_one("WITH c AS (SELECT a FROM t) SELECT a FROM c").find(exp.CTE)
    assert [(n, s.sql()) for n, s in L.union_helper(cte)] == [("c", "SELECT a FROM t")]


@pytest.mark.parametrize("text, expected", [
    ("Alias(\n  this=Column(\n    this=Identifier(this=a, quoted=False)))", ["Alias", "Column", "Identifier"]),
    ("Cast(this=x)", ["Cast"]),
    ("no parenthesis", []),
])
def test_find_characters_between_equal_and_parenthesis(text, expected):
    assert L.find_characters_between_equal_and_parenthesis(text) == expected
