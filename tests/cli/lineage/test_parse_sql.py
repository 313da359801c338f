"""Per-model SQL processing of the lineage preparation: relation-name rewriting per dialect,
parse/qualify/optimize error records, and the name and syntax-tree helpers."""
from __future__ import annotations

import networkx as nx
import pytest
import sqlglot
import sqlglot.optimizer.qualify
from sqlglot import exp

from morvalink.cli.dbt.dialect import DBTDialect
from morvalink.cli.lib.errors import MorvalinkErrorType
from morvalink.cli.lineage import parse as P

ORDERS, CUSTOMERS = '"db"."main"."orders"', '"db"."main"."customers"'
FRD = {ORDERS: "db_____main_____orders", CUSTOMERS: "db_____main_____customers"}
SCHEMA = {
    "db_____main_____orders": {"id": "integer", "customer_id": "integer", "amount": "double"},
    "db_____main_____customers": {"id": "integer", "name": "varchar"},
}
MODEL = '"db"."main"."m"'
LOOKUP_INV = {ORDERS: "model.p.orders", CUSTOMERS: "model.p.customers", MODEL: "model.p.m"}


def process(sql, dialect=DBTDialect.DUCKDB, frd=FRD, schema=SCHEMA, k=MODEL, full=True):
    errors = []
    asts, sqls, out = P.process_sql_item(k, sql, dialect, frd, schema, errors, LOOKUP_INV, full)
    assert out is errors
    return asts, sqls, errors


def test_rules_are_the_ten_optimizer_rules_in_order():
    names = [r.__name__ for r in P.RULES]
    assert names == ["pushdown_projections", "normalize", "unnest_subqueries", "pushdown_predicates",
                     "optimize_joins", "eliminate_subqueries", "merge_subqueries", "eliminate_joins",
                     "eliminate_ctes", "quote_identifiers"]
    assert P.VALIDATE_RULES == ()
    assert P.SUPPORTED_RESOURCE_TYPES == ["source", "seed", "model", "analysis", "snapshot"]


def test_model_is_rewritten_qualified_and_stored_under_its_key():
    frd = dict(FRD, **{MODEL: "db_____main_____m"})
    asts, sqls, errors = process(
        "-- note\nselect o.id, c.name from \"db\".\"main\".\"orders\" o "
        "join \"db\".\"main\".\"customers\" c on c.id = o.customer_id", frd=frd)
    assert errors == []
    assert list(asts) == list(sqls) == ["db_____main_____m"]
    text = sqls["db_____main_____m"]
    assert '"db_____main_____orders"' in text and '"db_____main_____customers"' in text
    assert "/* note */" in text  # the stored text keeps comments ...
    tree = asts["db_____main_____m"]
    assert all(not n.comments for n in tree.walk())  # ... the stored tree has none
    assert isinstance(tree, exp.Select)


@pytest.mark.parametrize("dialect, sql, frd, expected", [
    # lower-cased everywhere (string literals too) on DuckDB / Postgres / Redshift
    (DBTDialect.DUCKDB, "select id, 'ABC' as s from \"db\".\"main\".\"orders\"", FRD,
     ["db_____main_____orders", "'abc'"]),
    (DBTDialect.POSTGRES, "SELECT ID FROM \"db\".\"main\".\"orders\"", FRD, ['"id"']),
    # Snowflake: upper-cased, identifiers unquoted after optimization
    (DBTDialect.SNOWFLAKE, "select id, 'x' as s from DB.MAIN.ORDERS",
     {"DB.MAIN.ORDERS": "DB_____MAIN_____ORDERS"}, ["DB_____MAIN_____ORDERS", "'X'", "ID AS ID"]),
    # Snowflake: a quoted relation name is rewritten like an unquoted one
    (DBTDialect.SNOWFLAKE, 'select "ID" from "DB"."MAIN"."ORDERS"',
     {'"DB"."MAIN"."ORDERS"': "DB_____MAIN_____ORDERS"}, ["FROM DB_____MAIN_____ORDERS"]),
    # BigQuery: backticked name replaced, no case change of the text, identifiers unquoted
    (DBTDialect.BIGQUERY, "select Id from `my-proj`.`main`.`orders`",
     {"`my-proj`.`main`.`orders`": "main_____orders"}, ["FROM main_____orders", "main_____orders.id AS id"]),
])
def test_relation_names_and_case_per_dialect(dialect, sql, frd, expected):
    asts, sqls, errors = process(sql, dialect=dialect, frd=frd, schema={})
    assert [e.to_dict()["type"] for e in errors] == []
    (text,) = sqls.values()
    for piece in expected:
        assert piece in text, text


# (dialect, a relation name that is no plain identifier as compiled SQL writes it, its replaced
# name, and how that stands in the rewritten SQL, lower-cased: in the dialect's identifier quotes)
NOT_PLAIN = [
    (DBTDialect.DUCKDB, '"db"."main"."daily orders"', "db_____main_____daily orders",
     '"db_____main_____daily orders"'),
    (DBTDialect.POSTGRES, '"db"."public"."Daily-Orders"', "db_____public_____daily-orders",
     '"db_____public_____daily-orders"'),
    (DBTDialect.REDSHIFT, '"my-db"."public"."orders"', "my-db_____public_____orders",
     '"my-db_____public_____orders"'),
    (DBTDialect.SNOWFLAKE, 'DB.MAIN."daily orders"', "DB_____MAIN_____DAILY ORDERS",
     '"db_____main_____daily orders"'),
    # a part that starts with a digit: Snowflake quotes it again when it writes the unquoted name
    (DBTDialect.SNOWFLAKE, '"2024_SALES".PUBLIC.T', "2024_SALES_____PUBLIC_____T",
     '"2024_sales_____public_____t"'),
    (DBTDialect.DUCKDB, '"2024"."main"."t"', "2024_____main_____t", '"2024_____main_____t"'),
    (DBTDialect.BIGQUERY, "`my-proj`.`sales`.`daily orders`", "sales_____daily orders",
     "`sales_____daily orders`"),
    (DBTDialect.DATABRICKS, "`main`.`sales`.`daily orders`", "sales_____daily orders",
     "`sales_____daily orders`"),
]


@pytest.mark.parametrize("dialect, relation, replaced, in_sql", NOT_PLAIN)
def test_a_relation_name_that_is_no_plain_identifier_is_one_table(dialect, relation, replaced, in_sql):
    """Read as one table (not a table and an alias), qualified against its columns in the schema."""
    fold = str.upper if dialect == DBTDialect.SNOWFLAKE else str
    frd = {relation: replaced}
    schema = {replaced: {fold("amount"): fold("double")}}
    asts, _, errors = process(f"select amount from {relation} where amount > 0", dialect=dialect,
                              frd=frd, schema=schema)
    assert errors == []
    (tree,) = asts.values()
    assert [(t.name, t.alias_or_name) for t in tree.find_all(exp.Table)] == [(replaced, replaced)]
    assert {(c.table, c.name) for c in tree.find_all(exp.Column)} == {(replaced, fold("amount"))}
    # the rewritten text, as a record's context shows it
    _, _, errors = process(f"select amount from {relation} as a, {relation} as b", dialect=dialect,
                           frd=frd, schema=schema)
    assert {e.type for e in errors} == {MorvalinkErrorType.OPTIMIZE_ERROR}  # ambiguous
    assert f"from {in_sql} as a, {in_sql} as b" in errors[0].context["sql"].lower()


@pytest.mark.parametrize("sql, frd, expected_sql", [
    # entries apply in map order, each on the result of the previous ones
    ("select * from a.b.c where (", {"a.b": "x_____b", "x_____b.c": "z_____c"},
     "select * from z_____c where ("),
    ("select * from a.b.c where (", {"x_____b.c": "z_____c", "a.b": "x_____b"},
     "select * from x_____b.c where ("),
    # plain text replacement: inside string literals too, and the whole text lower-cased
    ("SELECT 'A.B' FROM A.B WHERE (", {"A.B": "q_____b"}, "select 'q_____b' from q_____b where ("),
    ("select 'a.b' from a.b where (", {}, "select 'a.b' from a.b where ("),
])
def test_name_map_order_and_plain_text_replacement(sql, frd, expected_sql):
    _, sqls, errors = process(sql, frd=frd)
    assert sqls == {}
    assert [e.type for e in errors] == [MorvalinkErrorType.PARSE_ERROR]
    assert errors[0].context["sql"] == expected_sql


@pytest.mark.parametrize("sql, kind, msg_start, stored", [
    ("", "NoContentsError", "Model has no contents", False),
    ("select from where (", "ParseError", "", False),
    ("select 'unterminated", "MiscellaneousError", "", False),  # the tokenizer's own error
    ('select "db"."main"."orders".nope from "db"."main"."orders"', "OptimizeError",
     "Unknown column: nope", False),
])
def test_failures_become_records_of_their_kind(sql, kind, msg_start, stored):
    asts, sqls, errors = process(sql)
    assert bool(asts) is stored and bool(sqls) is stored
    assert [e.to_dict()["type"] for e in errors] == [kind]
    record = errors[0].to_dict()
    assert record["node_id"] == "model.p.m" and record["msg"].startswith(msg_start)
    assert record["context"]["adj_rules"].startswith("[pushdown_projections, normalize")


def test_ambiguous_column_gives_records_and_keeps_the_model():
    asts, sqls, errors = process(
        'select id from "db"."main"."orders" o join "db"."main"."customers" c on c.id = o.customer_id')
    assert list(sqls) == [MODEL]  # the model has no replaced name in the map: stored under k
    msgs = [e.msg for e in errors]
    assert msgs == ["Column 'id' could not be resolved in main clause. Please qualify this column.",
                    "Ambiguous column 'id' in main clause. Please qualify this column."]
    assert {e.node_id for e in errors} == {"model.p.m"}
    assert {e.type for e in errors} == {MorvalinkErrorType.OPTIMIZE_ERROR}
    assert len({e.context["sql"] for e in errors}) == 1


def test_without_full_optimization_the_tree_is_the_qualified_tree():
    asts, sqls, errors = process('select "ID" from "db"."main"."orders"', full=False)
    assert errors == []
    (text,) = sqls.values()
    assert text == ('SELECT db_____main_____orders."id" AS id '
                    'FROM db_____main_____orders AS db_____main_____orders')
    errors = []
    P.process_sql_item(MODEL, "select 1 from (", DBTDialect.DUCKDB, FRD, SCHEMA, errors, LOOKUP_INV,
                       False)
    assert errors[0].context["adj_rules"] == "[]"


def test_empty_node_id_in_lookup_gives_empty_record_id():
    errors = []
    P.process_sql_item("x.y.z", "select (", DBTDialect.DUCKDB, {}, {}, errors, {"x.y.z": None})
    assert errors[0].node_id == ""


# ---- qualification helpers ----------------------------------------------------------------------

def qualified(sql, schema=None):
    return P.qualify_sql_item(sqlglot.parse_one(sql), schema or {}, "duckdb")


def test_qualify_resolves_or_reports_per_scope():
    tree, errs = qualified("select t.a from t", {"t": {"a": "int"}})
    assert errs == [] and tree.sql() == "SELECT t.a AS a FROM t AS t"
    tree, errs = qualified(
        "with c as (select a from t join u on t.k = u.k) select c.a from c",
        {"t": {"a": "int", "k": "int"}, "u": {"a": "int", "k": "int"}})
    assert [str(e) for e in errs] == [
        "Column 'a' could not be resolved in cte: 'c'. Please qualify this column.",
        "Ambiguous column 'a' in cte: 'c'. Please qualify this column."]
    assert all(isinstance(e, sqlglot.errors.OptimizeError) for e in errs)


def test_errors_that_vanish_in_the_second_pass():
    # with the schema the column is missing from t; without it, the one source takes it
    tree, errs = qualified("select b from t", {"t": {"a": "int"}})
    assert errs == [] and tree.sql() == "SELECT t.b AS b FROM t AS t"


def test_correlated_subquery_columns_are_not_unresolved():
    tree = sqlglot.parse_one("select a from t where exists (select 1 from u where u.k = t.k)")
    tree = sqlglot.optimizer.qualify.qualify(tree, schema={"t": {"a": "int", "k": "int"},
                                                           "u": {"k": "int"}})
    assert P.validate_qualify_columns_errors(tree) == []
    union = sqlglot.parse_one("select a from t union select b from u")
    assert [str(e) for e in P.validate_qualify_columns_errors(union)] == [
        "Column 'a' could not be resolved in main clause. Please qualify this column.",
        "Ambiguous column 'a' in main clause. Please qualify this column.",
        "Column 'b' could not be resolved in main clause. Please qualify this column.",
        "Ambiguous column 'b' in main clause. Please qualify this column."]


def test_optimize_with_validate_rules_returns_the_same_tree():
    tree = sqlglot.parse_one("select a from t")
    assert P.optimize_sql_item(tree, {}, "duckdb", P.VALIDATE_RULES) is tree
    assert P.optimize_sql_item(tree, {}, "duckdb", P.RULES) is not tree


def test_records_share_node_id_context_and_rules():
    errors = []
    out = P.process_qualification_errors(errors, [sqlglot.errors.OptimizeError("one"),
                                                  sqlglot.errors.OptimizeError("two")],
                                         "k", "select 1\n\n  \nfrom t", "duckdb", P.RULES,
                                         {"k": "model.p.k"})
    assert out is errors and [e.msg for e in errors] == ["one", "two"]
    assert errors[0].to_dict()["context"] == errors[1].to_dict()["context"]
    assert errors[0].context["sql"] == "select 1\nfrom t"
    P.build_cli_error(errors, MorvalinkErrorType.PARSE_ERROR, {"k": "model.p.k"}, "k", "x",
                      "duckdb", ValueError("bad"), ())
    assert errors[-1].to_dict()["type"] == "ParseError" and errors[-1].msg == "bad"
    assert errors[-1].context["adj_rules"] == "[]"


@pytest.mark.parametrize("sql, roles", [
    ("select a, (select max(x) from u where u.k = t.k) as m from t where b > 0 "
     "and c in (select y from v) group by a having max(d) > 1",
     {"b": ("filter", None), "c": ("filter", None), "y": ("filter", None),
      "d": ("having", None), "x": ("transform", "m"), "u.k": ("transform", "m"),
      "t.k": ("transform", "m"), "(SELECT y FROM v)": ("filter", None),
      "(SELECT MAX(x) FROM u WHERE u.k = t.k)": ("transform", "m")}),
    # a derived table in a FROM or JOIN is a source of its own; an IN subquery of an ON takes its kind
    ("select t.a from t join u on t.k = u.k and u.j in (select z from w) "
     "left join (select q from r where s = 1) as dt on dt.q = t.a",
     {"t.k": ("join_key", None), "u.k": ("join_key", None), "u.j": ("join_key", None),
      "z": ("join_key", None), "dt.q": ("join_key", None), "t.a": ("join_key", None),
      "s": ("filter", None), "(SELECT z FROM w)": ("join_key", None)}),
])
def test_column_roles_as_written(sql, roles):
    tree = sqlglot.parse_one(sql, read="duckdb")
    P.mark_column_roles(tree)
    marked = {n.sql(): n.meta["morvalink_role"] for n in tree.find_all(exp.Column, exp.Subquery)
              if "morvalink_role" in n.meta}
    assert marked == roles


# ---- name and tree helpers ----------------------------------------------------------------------

@pytest.mark.parametrize("names, lower, expected", [
    ([], True, []),
    (["A_____B.COL"], True, ["model.p.b.col"]),
    (["A_____B.COL"], False, ["model.p.b.COL"]),
    (["A_____B.Mid.COL"], True, ["model.p.b.Mid.col"]),
    (["A_____B"], True, ["model.p.b"]),
    (["OTHER.COL"], True, ["OTHER.col"]),
    (["NOLOOKUP.COL"], True, ["NOLOOKUP.col"]),
])
def test_revert_names(names, lower, expected):
    find_replace = {"A_____B": "a.b", "NOLOOKUP": "x.y"}
    lookup = {"a.b": "model.p.b"}
    assert P.revert_names(names, find_replace, lookup, lower) == expected


def test_unquote_transforms():
    tree = sqlglot.parse_one('select "T"."C" as "X" from "D"."S"."T" as "A"', read="snowflake")
    P.adj_sqlglot_transform(tree, P.unquote_table_identifier)
    assert tree.sql("snowflake") == 'SELECT "T"."C" AS "X" FROM D.S.T AS "A"'
    P.adj_sqlglot_transform(tree, P.unquote_identifier)
    assert tree.sql("snowflake") == "SELECT T.C AS X FROM D.S.T AS A"
    assert P.adj_sqlglot_transform(None, P.unquote_identifier) is None
    node = exp.column("a")
    assert P.unquote_identifier(node) is node
    node.comments = ["c"]
    assert P.remove_comments(node) is node and node.comments is None


def test_filter_schema_keeps_schema_order_and_shares_columns():
    schema = {"b_____t": {"x": "int"}, "a_____t": {"y": "int"}, "c_____t": {}}
    tree = sqlglot.parse_one("with cte as (select 1) select * from a_____t, b_____t, cte, z_____t")
    out = P.filter_schema(tree, schema)
    assert list(out) == ["b_____t", "a_____t"] and out["b_____t"] is schema["b_____t"]
    assert P.filter_schema(sqlglot.parse_one("select * from plain"), schema) == {}


def test_lowest_cte_and_parents():
    tree = sqlglot.parse_one(
        "with outer_c as (with inner_c as (select a from t) select a from inner_c) select b from outer_c")
    cols = {c.name: c for c in tree.find_all(exp.Column)}
    assert P.get_lowest_cte((cols["a"],)) in ("inner_c", "outer_c")
    inner_a = next(c for c in tree.find_all(exp.Column)
                   if c.name == "a" and c.find_ancestor(exp.CTE).alias == "inner_c")
    assert P.get_lowest_cte((inner_a,)) == "inner_c"
    assert P.get_lowest_cte((cols["b"],)) is None
    assert P.get_parents((tree,)) == (tree,)
    parents = P.get_parents((cols["b"],))
    assert parents[0] is cols["b"] and parents[-1] is tree


# ---- selection ------------------------------------------------------------------------------------

def dag():
    # edges child -> parent: B reads A, C reads B and D; A reads source S
    return nx.DiGraph([("B", "A"), ("C", "B"), ("C", "D"), ("A", "source.p.s.t")])


def test_get_node_list_keeps_known_ids_in_order():
    assert P.get_node_list(None, dag()) is None
    assert P.get_node_list(["C", "X", "B", "C"], dag()) == ["C", "B", "C"]


def test_filter_model_graph_depths():
    g = dag()
    table_dag, with_parents, full, full_wp, full_wpc = P.filter_model_graph(g, ["B"], 0, 1)
    assert set(full) == {"B", "C"} and set(full_wp) == {"A", "B", "C"}
    assert set(full_wpc) == {"A", "B", "C", "D"}
    assert set(table_dag.edges) == {("C", "B")}
    assert set(with_parents.edges) == {("C", "B"), ("B", "A")}


@pytest.mark.parametrize("ids, expected_full, expected_wp", [
    (None, {"A", "B", "C", "D", "source.p.s.t"}, {"A", "B", "C", "D", "source.p.s.t"}),
    ([], set(), set()),
    (["source.p.s.t"], {"A"}, {"source.p.s.t", "A"}),  # a requested source: only its children
    (["A", "nope"], {"A", "B"}, {"A", "source.p.s.t", "B"}),
])
def test_filter_model_graph_cases(ids, expected_full, expected_wp):
    g = dag()
    table_dag, with_parents, full, full_wp, _ = P.filter_model_graph(g, ids, 0, 1)
    assert set(full) == expected_full and set(full_wp) == expected_wp
    if ids is None:
        assert table_dag is g and with_parents is g
    assert set(table_dag.nodes) == expected_full


QS = {"t": {"a": "int", "k": "int", "b": "int", "c": "int"}, "u": {"b": "int", "k": "int"}}


@pytest.mark.parametrize("sql", [
    "select t.a from t",
    "select a from t where exists (select 1 from u where u.k = t.k)",
    "select x.a from (select a from t) x join t y on x.a = y.a order by 1",
    "select a from t union select b from u order by a",
    "select t.a, (select max(u.b) from u where u.k = t.k) from t",
    "select t.k, l.a from t, lateral (select t.a) l",
    "select k from t join u on t.k = u.k",
    "select z.k from t join u on t.k = u.k",
    "select list_transform([1], x -> x + 1) from t",
    "with c as (select k from t join u on t.k = u.k) select c.k, q.k from c join t q on c.k = q.k",
])
def test_qualify_sql_item_matches_the_two_pass_scope_check(sql):
    kw = dict(dialect="duckdb", validate_qualify_columns=False, quote_identifiers=False,
              identify=False, infer_schema=True)
    expected = sqlglot.optimizer.qualify.qualify(sqlglot.parse_one(sql), schema=QS, **kw)
    expected_errors = P.validate_qualify_columns_errors(expected)
    if expected_errors:
        expected = sqlglot.optimizer.qualify.qualify(expected, **kw)
        expected_errors = P.validate_qualify_columns_errors(expected)
    tree, errors = P.qualify_sql_item(sqlglot.parse_one(sql), QS, "duckdb")
    assert tree.sql() == expected.sql()
    assert [str(e) for e in errors] == [str(e) for e in expected_errors]


UPPER_FRD = {"DB.MAIN.ORDERS": "DB_____MAIN_____ORDERS", "DB.MAIN.CUSTOMERS": "DB_____MAIN_____CUSTOMERS"}
UPPER_SCHEMA = {k.upper(): {c.upper(): t for c, t in v.items()} for k, v in SCHEMA.items()}
BQ_FRD = {"`p`.`main`.`orders`": "main_____orders", "`p`.`main`.`customers`": "main_____customers"}
BQ_SCHEMA = {k.removeprefix("db_____"): v for k, v in SCHEMA.items()}
BARE_JOIN = "select orders.id, customers.name from {o} join {c} on orders.customer_id = customers.id"


@pytest.mark.parametrize("dialect, sql, frd, schema", [
    (DBTDialect.DUCKDB, BARE_JOIN.format(o=ORDERS, c=CUSTOMERS), FRD, SCHEMA),
    (DBTDialect.POSTGRES, BARE_JOIN.format(o=ORDERS, c=CUSTOMERS), FRD, SCHEMA),
    (DBTDialect.REDSHIFT, BARE_JOIN.format(o=ORDERS, c=CUSTOMERS), FRD, SCHEMA),
    (DBTDialect.SNOWFLAKE, BARE_JOIN.format(o="DB.MAIN.ORDERS", c="DB.MAIN.CUSTOMERS").upper(), UPPER_FRD,
     UPPER_SCHEMA),
    (DBTDialect.BIGQUERY, BARE_JOIN.format(o="`p`.`main`.`orders`", c="`p`.`main`.`customers`"), BQ_FRD,
     BQ_SCHEMA),
    # with the schema in the qualifier, inside a CTE, and in a correlated subquery
    (DBTDialect.DUCKDB, f"select main.orders.id from {ORDERS}", FRD, SCHEMA),
    (DBTDialect.DUCKDB, f"with x as (select orders.id from {ORDERS}) select x.id from x", FRD, SCHEMA),
    (DBTDialect.DUCKDB, f"select customers.name from {CUSTOMERS} where exists "
                        f"(select 1 from {ORDERS} where orders.customer_id = customers.id)", FRD, SCHEMA),
])
def test_bare_table_name_qualifies_its_columns(dialect, sql, frd, schema):
    asts, _, errors = process(sql, dialect=dialect, frd=frd, schema=schema)
    assert [e.msg for e in errors] == []
    (tree,) = asts.values()
    tables = {c.table for c in tree.find_all(exp.Column)}
    assert tables and tables <= set(frd.values()) | {"_u_0"}, tree.sql()
    names = {c.name.lower() for c in tree.find_all(exp.Column)}
    assert not names & {"orders", "customers"}  # no invented column

