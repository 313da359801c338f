"""Per-dialect profile-key rules."""
import copy

import pytest

from morvalink.cli.dbt.dialect import DBTDialect
from morvalink.cli.dbt.profile_helpers import MAXIMUM_BYTES_BILLED, SCHEMA_HELPER


def test_schema_helper_contents_and_order():
    assert list(SCHEMA_HELPER) == ["snowflake", "databricks", "redshift", "postgres", "duckdb", "bigquery"]
    for dialect in ["snowflake", "databricks", "redshift", "postgres", "duckdb"]:
        rules = SCHEMA_HELPER[dialect]
        assert rules == {"schema": {"value": "", "add_if_missing": False}}
        assert list(rules["schema"]) == ["value", "add_if_missing"]
    rule = SCHEMA_HELPER[DBTDialect.BIGQUERY]["dataset"]
    assert list(rule.items()) == [("value", ""), ("alternative_keys", ["schema"]), ("add_if_missing", False)]


@pytest.mark.parametrize("text, member", [("bigquery", DBTDialect.BIGQUERY), ("duckdb", DBTDialect.DUCKDB)])
def test_rules_found_by_member_and_by_text(text, member):
    assert SCHEMA_HELPER[text] is SCHEMA_HELPER[member]


def test_rule_sets_are_separate_objects():
    ids = {id(r) for r in SCHEMA_HELPER.values()} | {id(r["schema"]) for k, r in SCHEMA_HELPER.items() if k != "bigquery"}
    assert len(ids) == 6 + 5


def test_filling_a_deep_copy_leaves_the_table_empty():
    filled = copy.deepcopy(SCHEMA_HELPER)
    for rules in filled.values():
        for rule in rules.values():
            rule["value"] = "ci_schema"
    assert all(rule["value"] == "" for rules in SCHEMA_HELPER.values() for rule in rules.values())
    assert copy.deepcopy(SCHEMA_HELPER)["duckdb"]["schema"]["value"] == ""


def test_maximum_bytes_billed():
    assert MAXIMUM_BYTES_BILLED == {"bigquery": {"maximum_bytes_billed": {
        "value": 1, "alternative_keys": [], "add_if_missing": True}}}
