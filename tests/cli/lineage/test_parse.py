"""Lineage preparation on real dbt projects: selection, lookups, schema, compiled SQL (one dbt
compile for every model whose file is missing), per-model records, and the table-only lineage."""
from __future__ import annotations

import json
from pathlib import Path

import pytest

from morvalink.cli.lineage import parse as P
from morvalink.cli.project import DBTProject

P_ID = "lin_shop"
CO, SO, SC, SP = (f"model.{P_ID}.{n}" for n in ("customer_orders", "stg_orders", "stg_customers",
                                                 "stg_payments"))
AMB, BROKEN = f"analysis.{P_ID}.ambiguous", f"analysis.{P_ID}.broken"
SOURCE = f"source.{P_ID}.pay.payments"
SEED_ORDERS = f"seed.{P_ID}.raw_orders"


def rn(name):  # replaced name of a lin_shop relation
    return f"{P_ID}_____main_____{name}"


@pytest.fixture
def shop(project_copy, monkeypatch):
    root = project_copy("lin_shop")
    monkeypatch.setenv("DBT_PROFILES_DIR", str(root))
    return root


def project(root: Path) -> DBTProject:
    return DBTProject(str(root), "duckdb", "1.8", manifest_req=True, catalog_req=True)


def dbt_invocations(root: Path) -> int:
    log = root / "logs" / "dbt.log"
    return log.read_text().count("Running with dbt=") if log.exists() else 0


def test_polyparse_on_a_project(shop):
    proj = project(shop)
    (sql, asts, schema, table_dag, table_dag_wp, errors, frd, lookup, paths) = P.polyparse(
        proj, [CO, AMB, BROKEN], 1, 0)
    # every selected model but the broken one has a tree and a text, under its replaced name
    assert set(asts) == set(sql) == {rn("customer_orders"), rn("stg_orders"), rn("stg_customers"),
                                     rn("stg_payments"), rn("ambiguous")}
    assert '"lin_shop_____main_____stg_orders" AS "o"' in sql[rn("customer_orders")]
    assert "/* customers with their full name */" in sql[rn("stg_customers")]
    # records: parse error of one model, two qualification records of another, nothing else
    assert [(e.node_id, e.to_dict()["type"]) for e in errors] == [
        (BROKEN, "ParseError"), (AMB, "OptimizeError"), (AMB, "OptimizeError")]
    assert errors[2].msg == "Ambiguous column 'customer_id' in main clause. Please qualify this column."
    # lookups cover the whole project; the data test is in none of them
    assert lookup[SO] == '"lin_shop"."main"."stg_orders"' and frd[lookup[SO]] == rn("stg_orders")
    assert not any(k.startswith("test.") for k in lookup)
    assert lookup[SOURCE] == lookup[f"seed.{P_ID}.raw_payments"]
    assert schema[rn("raw_orders")] == {"id": "integer", "customer_id": "integer",
                                        "amount": "double", "status": "varchar"}
    # file paths: the selection and one more level of parents, sources included
    assert paths[SOURCE] == "models/sources.yml" and paths[SEED_ORDERS] == "seeds/raw_orders.csv"
    assert SOURCE in table_dag_wp and SOURCE not in table_dag
    assert set(table_dag.nodes) == {CO, SO, SC, SP, AMB, BROKEN}


def test_validation_call_processes_one_model(shop):
    proj = project(shop)
    sql, asts, *_, errors, _, _, paths = P.polyparse(proj, [SO], 0, 0, True)
    assert list(asts) == [rn("stg_orders")] and errors == []
    assert set(paths) == {SO, SEED_ORDERS}
    assert P.polyparse(proj, ["model.nope.nope"], 0, 0)[0] == {}


def test_missing_compiled_sql_is_compiled_once_for_all_models(shop):
    compiled = shop / "target" / "compiled" / P_ID / "models"
    for name in ("stg_orders", "stg_customers", "customer_orders"):
        (compiled / f"{name}.sql").unlink()
    # a model whose source file is gone after the manifest was written stays missing
    (shop / "analyses" / "broken.sql").unlink()
    (shop / "target" / "compiled" / P_ID / "analyses" / "broken.sql").unlink()
    (shop / "target" / "compiled" / P_ID / "analyses" / "ambiguous.sql").write_text("")
    proj = project(shop)
    before = dbt_invocations(shop)
    sql, asts, *_, errors, _, _, _ = P.polyparse(proj, [CO, AMB, BROKEN], 1, 0)
    assert dbt_invocations(shop) == before + 1
    assert set(asts) == {rn("customer_orders"), rn("stg_orders"), rn("stg_customers"),
                         rn("stg_payments")}
    # the empty file: no record, no entry; the file still missing: one record
    assert [e.to_dict() for e in errors] == [{
        "node_id": BROKEN, "type": "FileNotFoundError", "msg": "Compiled SQL not found for broken",
        "dialect": proj.dialect, "context": None}]


def test_table_lineage_only(shop):
    proj = project(shop)
    col, table, errors, paths = P.get_table_lineage_only(proj, [SO], -1, 1)
    assert col == {"directed": True, "multigraph": False, "graph": {}, "nodes": [], "links": []}
    assert errors == []
    assert {n["id"] for n in table["nodes"]} == {SO, CO, AMB, BROKEN}
    assert {(l["source"], l["target"]) for l in table["links"]} == {(SO, CO), (SO, AMB), (SO, BROKEN)}
    assert paths[SO] == "models/stg_orders.sql"
    _, table, _, paths = P.get_table_lineage_only(proj, [SP], 0, 0)
    assert paths == {SP: "models/stg_payments.sql", SOURCE: None}
    assert {(l["source"], l["target"]) for l in table["links"]} == {(SOURCE, SP)}
    _, table, _, paths = P.get_table_lineage_only(proj, [], 0, 1)
    assert table["nodes"] == [] and paths == {}
    json.dumps(P.get_table_lineage_only(proj))  # the whole project, JSON-ready


# ---- name lookups and schema per dialect, on hand-written artifacts -------------------------------

def fake_project(tmp_path: Path, dialect: str, relations: dict, columns: dict) -> DBTProject:
    """A project folder holding only dbt_project.yml, manifest.json and catalog.json."""
    (tmp_path / "target").mkdir()
    (tmp_path / "dbt_project.yml").write_text('name: fake\nversion: "1.0"\nconfig-version: 2\n'
                                             "profile: fake\n")
    nodes, sources, catalog_nodes, catalog_sources = {}, {}, {}, {}
    for uid, relation in relations.items():
        record = {"resource_type": uid.split(".")[0], "unique_id": uid, "name": uid.split(".")[-1],
                  "original_file_path": f"models/{uid.split('.')[-1]}.sql", "database": "d",
                  "schema": "s", "alias": None, "relation_name": relation, "config": {}}
        (sources if uid.startswith("source.") else nodes)[uid] = record
        if uid not in columns:
            continue
        cols = {c: {"name": c, "type": t} for c, t in columns[uid].items()}
        (catalog_sources if uid.startswith("source.") else catalog_nodes)[uid] = {
            "unique_id": uid, "columns": cols}
    manifest = {"nodes": nodes, "sources": sources, "disabled": {}, "child_map": {},
                "parent_map": {uid: [] for uid in relations}}
    (tmp_path / "target" / "manifest.json").write_text(json.dumps(manifest))
    (tmp_path / "target" / "catalog.json").write_text(
        json.dumps({"nodes": catalog_nodes, "sources": catalog_sources}))
    return DBTProject(str(tmp_path), dialect, "1.8", manifest_req=True, catalog_req=True)


@pytest.mark.parametrize("dialect, relations, columns, expected_names, expected_schema", [
    ("duckdb", {"model.p.o": '"Analytics"."Sales"."Orders"'}, {"model.p.o": {"OrderId": "Integer"}},
     ["analytics_____sales_____orders"], {"analytics_____sales_____orders": {"orderid": "integer"}}),
    ("snowflake", {"model.p.o": "ANALYTICS.SALES.orders"}, {"model.p.o": {"order_id": "number(38,0)"}},
     ["ANALYTICS_____SALES_____ORDERS"], {"ANALYTICS_____SALES_____ORDERS": {"ORDER_ID": "NUMBER(38,0)"}}),
    # BigQuery drops the project: two projects' tables with the same dataset and name share a name,
    # and the later one's columns win
    ("bigquery", {"model.p.o": "`my-proj`.`sales`.`orders`", "source.p.r.o": "`other-p`.`sales`.`orders`",
                  "model.p.two": "`sales`.`t-x`"},
     {"model.p.o": {"a": "INT64"}, "source.p.r.o": {"b": "STRING"}},
     ["sales_____orders", "sales_____orders", "tx"], {"sales_____orders": {"b": "string"}}),
    ("databricks", {"model.p.o": "`main`.`sales`.`orders`", "model.p.two": "`sales`.`t`"},
     {"model.p.two": {"X": "INT"}}, ["sales_____orders", "sales_____t"], {"sales_____t": {"x": "int"}}),
])
def test_replaced_names_and_schema_per_dialect(tmp_path, dialect, relations, columns,
                                               expected_names, expected_schema):
    proj = fake_project(tmp_path, dialect, dict(relations, **{"test.p.t": None}), columns)
    sql, asts, schema, _, _, errors, frd, lookup, paths = P.polyparse(proj, [], 0, 0)
    assert (sql, asts, errors, paths) == ({}, {}, [], {})
    assert list(lookup) == [uid for uid in relations if uid.startswith("model.")] + [
        uid for uid in relations if uid.startswith("source.")]
    assert [frd[lookup[uid]] for uid in relations] == expected_names
    assert schema == expected_schema
