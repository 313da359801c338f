"""describe through `python -m morvalink`: columns per node, the catalog update that dbt itself
still reads, sources, comments, errors; DuckDB in the calling process, Postgres on the pool."""
from __future__ import annotations

import json
import os
import subprocess
import sys

from conftest import envelope, run_cli

from .conftest import cli_env, project_args


def describe(project, dialect, *nodes, extra=()):
    return envelope(run_cli("describe", *nodes, *project_args(project, dialect), *extra,
                            env=cli_env(project)))


def read_with_dbt(path):
    """catalog.json as dbt's own artifact class reads it."""
    from dbt.artifacts.schemas.catalog import CatalogArtifact
    return CatalogArtifact.read_and_check_versions(str(path))


def test_source_and_model_added_after_docs_generate(pg_project):
    import subprocess, os
    from conftest import DBT
    # A model built after the catalog was generated, and a source the catalog never listed.
    (pg_project / "models" / "late_model.sql").write_text("select 1 as one, 'x'::text as label\n")
    env = dict(os.environ, DBT_PROFILES_DIR=str(pg_project))
    subprocess.run([DBT, "run", "-s", "late_model"], cwd=pg_project, env=env, check=True,
                   capture_output=True)
    catalog_path = pg_project / "target" / "catalog.json"
    before = json.loads(catalog_path.read_text())
    before["nodes"]["model.pgshop.customers"]["columns"]["total"]["comment"] = "sum of amounts"
    catalog_path.write_text(json.dumps(before))
    assert "model.pgshop.late_model" not in before["nodes"]

    out = describe(pg_project, "postgres", "model.pgshop.late_model", "source.pgshop.raw.raw_orders",
                   "model.pgshop.customers")
    assert out["success"] is True
    late, source, customers = out["stdout"]
    assert late == {"errors": [], "column_dict": [{"name": "one", "type": "integer"},
                                                  {"name": "label", "type": "text"}]}
    assert [c["name"] for c in source["column_dict"]] == ["id", "customer", "amount", "note"]
    assert [c["name"] for c in customers["column_dict"]] == ["customer", "total", "orders"]

    catalog = read_with_dbt(catalog_path)
    late_entry = catalog.nodes["model.pgshop.late_model"]
    assert {k: (v.type, v.index, v.comment) for k, v in late_entry.columns.items()} == {
        "one": ("integer", 0, None), "label": ("text", 1, None)}
    assert late_entry.metadata.name == "late_model" and late_entry.unique_id == "model.pgshop.late_model"
    assert list(catalog.sources["source.pgshop.raw.raw_orders"].columns) == ["id", "customer", "amount", "note"]
    # A comment the catalog held stays; the other fields of the entry stay too.
    assert catalog.nodes["model.pgshop.customers"].columns["total"].comment == "sum of amounts"
    assert catalog.nodes["model.pgshop.customers"].metadata == read_with_dbt(catalog_path).nodes[
        "model.pgshop.customers"].metadata


def test_duckdb_missing_relation_is_a_database_error(project_copy):
    shop = project_copy("proj_shop")
    # In the manifest, never built: the warehouse has no such table.
    (shop / "models" / "never_built.sql").write_text("select 1 as a\n")
    catalog_before = (shop / "target" / "catalog.json").read_bytes()
    out = describe(shop, "duckdb", "model.shop.never_built", "model.shop.customers", "model.shop.nope")
    never, customers, nope = out["stdout"]
    assert never["column_dict"] is None
    [err] = never["errors"]
    assert err["type"] == "DatabaseError" and "never_built" in err["msg"]
    assert customers["errors"] == [] and [c["name"] for c in customers["column_dict"]] == ["customer", "total"]
    assert nope["errors"][0]["type"] == "FileNotFoundError"
    assert nope["errors"][0]["msg"] == "Can't find relation model.shop.nope in manifest after compiling."
    catalog = json.loads((shop / "target" / "catalog.json").read_text())
    assert catalog["nodes"]["model.shop.customers"]["columns"]["total"]["index"] == 1
    assert "model.shop.never_built" not in catalog["nodes"]
    assert catalog_before != (shop / "target" / "catalog.json").read_bytes()


def test_no_update_leaves_the_catalog_untouched(project_copy):
    shop = project_copy("proj_shop")
    path = shop / "target" / "catalog.json"
    before = path.read_bytes()
    out = describe(shop, "duckdb", "model.shop.customers", extra=["--no-update"])
    assert out["stdout"][0]["errors"] == []
    assert path.read_bytes() == before


def test_deferral_with_every_node_selected(project_copy, tmp_path):
    import shutil
    shop = project_copy("proj_shop")
    shutil.copytree(shop / "target", tmp_path / "state")
    nodes = list(json.loads((shop / "target" / "manifest.json").read_text())["nodes"])
    out = describe(shop, "duckdb", *nodes, extra=["--deferral-target-dir", str(tmp_path / "state")])
    assert out == {"success": False, "stdout": "",
                   "stderr": "All nodes selected, use dbt docs generate instead"}


def test_concurrent_updates_all_land(pg_project):
    """Three describe --update at once on one project, each for another node, three times over:
    every node's columns land in catalog.json each time. Entries added to the catalog make each
    run's read, change and write of it long enough that the runs overlap."""
    path = pg_project / "target" / "catalog.json"
    catalog = json.loads(path.read_text())
    nodes = ["model.pgshop.customers", "model.pgshop.stg_orders", "model.pgshop.big_orders"]
    entry = catalog["nodes"][nodes[0]]
    for i in range(10000):
        catalog["nodes"][f"model.pgshop.pad_{i}"] = {**entry, "unique_id": f"model.pgshop.pad_{i}"}
    env = dict(os.environ, **cli_env(pg_project))
    for _ in range(3):
        for node in nodes:
            catalog["nodes"][node]["columns"] = {}
        path.write_text(json.dumps(catalog))
        runs = [subprocess.Popen([sys.executable, "-m", "morvalink", "describe", node,
                                  *project_args(pg_project, "postgres")],
                                 env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for node in nodes]
        described = {}
        for node, run in zip(nodes, runs):
            out, err = run.communicate(timeout=300)
            [record] = json.loads(out)["stdout"]
            described[node] = [c["name"] for c in record["column_dict"]]
        after = json.loads(path.read_text())["nodes"]
        assert {node: list(after[node]["columns"]) for node in nodes} == described
