"""Source download from BigQuery through the stand-in client: the read queries and the sampling."""
from __future__ import annotations

import pandas as pd
import pytest

from . import bq_standin as bq
from .conftest import open_project

SOURCES_YML = """version: 2
sources:
  - name: sales
    database: proj
    schema: sales
    tables:
      - name: orders
      - name: orders_v
"""


@pytest.fixture
def bq_sources(project_copy, monkeypatch):
    bq.install_library(monkeypatch)
    shop = project_copy("proj_shop")
    (shop / "models" / "sources.yml").write_text(SOURCES_YML)
    (shop / "target" / "manifest.json").unlink()
    # The metadata queries read the target's "project", as on BigQuery.
    profiles = shop / "profiles.yml"
    profiles.write_text(profiles.read_text() + "      project: meta\n")
    proj = open_project(shop, "bigquery", manifest_req=True)
    # Relation names as dbt's BigQuery adapter writes them (the manifest was parsed by DuckDB's).
    for source in proj.manifest["sources"].values():
        source["relation_name"] = f"`proj`.`sales`.`{source['name']}`"
    return proj


def storage(rows):
    return {"region-us": pd.DataFrame({"dataset_id": ["sales"], "table_id": ["orders"],
                                       "total_rows": [rows]}),
            "region-eu": pd.DataFrame(columns=["dataset_id", "table_id", "total_rows"])}


def read_sql(client):
    return [c[1] for c in client.calls if c[0] == "query" and "TABLE_STORAGE" not in c[1]]


def storage_sql(client):
    return [c[1] for c in client.calls if c[0] == "query" and "TABLE_STORAGE" in c[1]]


@pytest.mark.parametrize("limit, rows, clause", [
    (100, 10000, "TABLESAMPLE SYSTEM (1.0 PERCENT)"),
    (37, 123457, "TABLESAMPLE SYSTEM (0.029969949 PERCENT)"),
    (1, 30000000, "TABLESAMPLE SYSTEM (3.333e-06 PERCENT)"),
    (199, 1000, "TABLESAMPLE SYSTEM (19.9 PERCENT)"),
    (200, 1000, "limit 200"),
    (0, 1000, None),
    (5, 0, "limit 5"),          # a stored count of 0 is unknown: cut, never divided by
    (5, None, "limit 5"),       # not listed at all
])
def test_download_clause(bq_sources, monkeypatch, limit, rows, clause):
    from morvalink.cli.preview.download import download
    frames = storage(rows) if rows is not None else {}
    client = bq.Client(tables={"proj.sales.orders": bq.Table()}, storage=frames)
    bq.connect_to(monkeypatch, client)
    dfs, relations = download(bq_sources, ["source.shop.sales.orders"], limit=limit)
    assert relations == [("proj", "sales", "orders")] and len(dfs) == 1
    if limit:
        assert storage_sql(client) == [
            "select table_schema as dataset_id, table_name as table_id, total_rows from "
            f"`meta`.`{region}`.INFORMATION_SCHEMA.TABLE_STORAGE" for region in ("region-us", "region-eu")]
    if clause is None:
        assert read_sql(client) == [] and ("list_rows",) in client.calls
    else:
        assert read_sql(client) == [f"select * from `proj`.`sales`.`orders` {clause}"]


def test_view_whole_and_every_source(bq_sources, monkeypatch):
    from morvalink.cli.preview.download import download
    client = bq.Client(tables={"proj.sales.orders": bq.Table(), "proj.sales.orders_v": bq.Table(table_type="VIEW")})
    bq.connect_to(monkeypatch, client)
    dfs, relations = download(bq_sources)
    assert relations == [("proj", "sales", "orders"), ("proj", "sales", "orders_v")]
    assert read_sql(client) == ["select * from `proj`.`sales`.`orders_v` "]


def test_other_dialects_download_nothing(project_copy):
    proj = open_project(project_copy("proj_shop"), "snowflake")
    from morvalink.cli.preview.download import download
    assert download(proj) == ([], [])
    assert not hasattr(proj, "connection")
