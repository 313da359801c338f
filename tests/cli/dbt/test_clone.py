"""Warehouse clones on the DuckDB fixture: the statements (dry run, logged only), a clone the
warehouse refuses, view models built in the clone schema, identifiers, and run costs."""
from __future__ import annotations

import duckdb
import pytest

from cli.preview.conftest import open_project
from conftest import duckdb_schemas

VIEW = "{{ config(materialized='view') }}\nselect 1 as one union all select 2\n"


@pytest.fixture
def shop(project_copy):
    shop = project_copy("proj_shop")
    profiles = shop / "profiles.yml"
    profiles.write_text(profiles.read_text() + "      database: shop\n")
    (shop / "models" / "cust_view.sql").write_text(VIEW)
    (shop / "target" / "manifest.json").unlink()
    return shop


def test_dry_run_logs_the_statements_and_changes_nothing(shop):
    from morvalink.cli.dbt.clone import create_clone
    profiles_before = (shop / "profiles.yml").read_text()
    proj = open_project(shop, "duckdb", manifest_req=True)
    out, err, ok = create_clone(proj, "prod", "analytics", "ci_clone",
                                node_ids=["model.shop.customers", "model.shop.cust_view"], dry_run=True)
    assert ok is True and err == ""
    assert "CREATE SCHEMA IF NOT EXISTS ci_clone" in out
    assert "CREATE OR REPLACE TABLE shop.ci_clone.customers CLONE prod.analytics.customers;" in out
    assert "cust_view CLONE" not in out
    assert "ci_clone" not in duckdb_schemas(shop / "shop.duckdb")
    assert (shop / "profiles.yml").read_text() == profiles_before
    assert not list((shop / "macros").glob("*morvalink*"))


def test_a_refused_clone_runs_no_view(shop):
    from morvalink.cli.dbt.clone import create_clone
    proj = open_project(shop, "duckdb", manifest_req=True)
    out, err, ok = create_clone(proj, "shop", "main", "ci_clone",
                                node_ids=["model.shop.customers", "model.shop.cust_view"])
    assert ok is False and err == "" and "Error" in out


def test_views_only_are_built_in_the_clone_schema_by_name(shop):
    from morvalink.cli.dbt.clone import create_clone
    proj = open_project(shop, "duckdb", manifest_req=True)
    out, err, ok = create_clone(proj, "shop", "main", "ci_clone", node_ids=["model.shop.cust_view"])
    assert ok is True, out + err
    assert "ci_clone" in duckdb_schemas(shop / "shop.duckdb")
    con = duckdb.connect(str(shop / "shop.duckdb"), read_only=True)
    try:
        assert con.execute("select count(*) from ci_clone.cust_view").fetchone()[0] == 2
    finally:
        con.close()


def test_clone_schema_is_required(shop):
    from morvalink.cli.dbt.clone import create_clone, generate_cloned_run_sql_files
    proj = open_project(shop, "duckdb")
    with pytest.raises(ValueError, match="^clone_schema argument is required$"):
        create_clone(proj, "prod", "analytics", None)
    with pytest.raises(ValueError, match="^clone_schema argument is required$"):
        generate_cloned_run_sql_files(proj, None)


@pytest.mark.parametrize("dialect, name, quoted", [
    ("snowflake", "ANALYTICS_CLONE", "ANALYTICS_CLONE"),
    ("postgres", "my-schema", '"my-schema"'),
    ("redshift", 'a"b', '"a""b"'),
    ("databricks", "a`b c", "`a``b c`"),
    ("bigquery", "proj-1", "`proj-1`"),
    ("bigquery", "a`b", None),
    ("postgres", "a\nb", None),
    ("snowflake", "", None),
])
def test_identifiers_are_quoted_or_refused(dialect, name, quoted):
    from morvalink.cli.dbt.clone import quote_identifier
    if quoted is None:
        with pytest.raises(ValueError, match="Not a usable identifier"):
            quote_identifier(dialect, name)
    else:
        assert quote_identifier(dialect, name) == quoted


def test_run_costs_validate_the_run_sql(shop):
    from morvalink.cli.dbt.clone import get_run_costs
    proj = open_project(shop, "duckdb", manifest_req=True)
    out = get_run_costs(proj, ["model.shop.customers", "model.shop.stg_orders"])
    # What is priced is each node's run SQL (the statement dbt runs), one record per node.
    assert [r["errors"][0]["context"]["sql"].split()[0] for r in out] == ["create", "create"]
    assert all(r["bytes_processed"] is None for r in out)
