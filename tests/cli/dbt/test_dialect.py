"""Dialects and dbt versions behave as their value texts."""
import json
import pickle

import pytest

from morvalink.cli.dbt.dialect import DBTDialect, DBTVersion


def test_members_in_declaration_order():
    assert [d.value for d in DBTDialect] == [
        "bigquery", "snowflake", "databricks", "redshift", "postgres", "duckdb"]
    assert [v.value for v in DBTVersion] == ["1.3", "1.4", "1.5", "1.6", "1.7", "1.8"]


@pytest.mark.parametrize("member, text", [(DBTDialect.DUCKDB, "duckdb"), (DBTVersion.v1_6, "1.6")])
def test_member_reads_as_its_value_text(member, text):
    assert member == text
    assert str(member) == text
    assert f"{member}" == text and format(member) == text and "{}".format(member) == text
    assert "dbt-" + member == "dbt-" + text
    assert f"dbt-{member}" == "dbt-" + text
    assert json.dumps(member) == json.dumps(text)
    assert {text: 1}[member] == 1 and {member: 1}[text] == 1
    assert member.split(".") == text.split(".")


def test_equality_between_members_and_texts():
    assert DBTDialect.DUCKDB != "postgres"
    assert DBTDialect.DUCKDB != DBTDialect.POSTGRES
    assert DBTDialect.BIGQUERY in ["bigquery", "databricks"]
    assert DBTVersion.v1_5 != DBTVersion.v1_6


@pytest.mark.parametrize("text, member", [("bigquery", DBTDialect.BIGQUERY), ("1.5", DBTVersion.v1_5)])
def test_conversion_from_exact_text(text, member):
    assert type(member)(text) is member


@pytest.mark.parametrize("cls, text", [
    (DBTDialect, "BigQuery"), (DBTDialect, "BIGQUERY"), (DBTDialect, " bigquery"),
    (DBTDialect, "bigquery "), (DBTVersion, "1.9"), (DBTVersion, "1.10"), (DBTVersion, "1.5.0"),
    (DBTVersion, "v1_5"),
])
def test_conversion_rejects_anything_else(cls, text):
    with pytest.raises(ValueError):
        cls(text)


def test_members_pickle_by_reference():
    assert pickle.loads(pickle.dumps(DBTDialect.SNOWFLAKE)) is DBTDialect.SNOWFLAKE
    assert DBTDialect.__module__ == "morvalink.cli.dbt.dialect"
