"""Trees prepared the way the lineage preparation prepares them: qualified with the catalog
schema, optimized with the lineage rules, comments removed."""
from __future__ import annotations

import pytest
import sqlglot

from morvalink.cli.lineage import parse as P

SCHEMA = {
    "db_____s_____t": {"a": "int", "b": "int", "c": "int", "g": "int", "x": "int", "p": "int", "o": "int"},
    "db_____s_____u": {"a": "int", "d": "int", "e": "int"},
}


def prepare_tree(sql: str, schema: dict | None = None, dialect: str = "duckdb", optimized: bool = True):
    """The package's own steps: qualify, mark the roles of the SQL as written, optimize with the
    lineage rules (or none), remove comments."""
    schema = SCHEMA if schema is None else schema
    tree = sqlglot.maybe_parse(sql, dialect=dialect)
    tree, _ = P.qualify_sql_item(tree, schema, dialect)
    P.mark_column_roles(tree)
    tree = P.optimize_sql_item(tree, schema, dialect, P.RULES if optimized else P.VALIDATE_RULES)
    return tree.transform(P.remove_comments, copy=False)


@pytest.fixture
def prepare():
    return prepare_tree
