"""Trees prepared the way the lineage preparation prepares them: qualified with the catalog
schema, optimized with the lineage rules, comments removed."""
from __future__ import annotations

import pytest
import sqlglot
from sqlglot.optimizer import optimize
from sqlglot.optimizer.eliminate_ctes import eliminate_ctes
from sqlglot.optimizer.eliminate_joins import eliminate_joins
from sqlglot.optimizer.eliminate_subqueries import eliminate_subqueries
from sqlglot.optimizer.merge_subqueries import merge_subqueries
from sqlglot.optimizer.normalize import normalize
from sqlglot.optimizer.optimize_joins import optimize_joins
from sqlglot.optimizer.pushdown_predicates import pushdown_predicates
from sqlglot.optimizer.pushdown_projections import pushdown_projections
from sqlglot.optimizer.qualify import qualify
from sqlglot.optimizer.qualify_columns import quote_identifiers
from sqlglot.optimizer.unnest_subqueries import unnest_subqueries

from morvalink.cli.lineage.parse import mark_column_roles

RULES = (pushdown_projections, normalize, unnest_subqueries, pushdown_predicates, optimize_joins,
         eliminate_subqueries, merge_subqueries, eliminate_joins, eliminate_ctes, quote_identifiers)

SCHEMA = {
    "db_____s_____t": {"a": "int", "b": "int", "c": "int", "g": "int", "x": "int", "p": "int", "o": "int"},
    "db_____s_____u": {"a": "int", "d": "int", "e": "int"},
}


def prepare_tree(sql: str, schema: dict | None = None, dialect: str = "duckdb", optimized: bool = True):
    schema = SCHEMA if schema is None else schema
    tree = sqlglot.maybe_parse(sql, dialect=dialect)
    tree = qualify(tree, dialect=dialect, schema=schema, validate_qualify_columns=False,
                   quote_identifiers=False, identify=False, infer_schema=True)
    mark_column_roles(tree)  # the roles of the SQL as written, kept through the rewrite
    if optimized:
        tree = optimize(tree, schema=schema, dialect=dialect, rules=RULES)
    return tree.transform(lambda n: (setattr(n, "comments", None), n)[1], copy=False)


@pytest.fixture
def prepare():
    return prepare_tree
