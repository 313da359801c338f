"""Loading dbt's artifacts into a project, saving the catalog and taking over run results."""
import json
import os

import pytest

from morvalink.cli.project import DBTProject


def project(root, **kw):
    return DBTProject(str(root), "duckdb", "1.8", **kw)


def test_loaded_manifest_is_not_read_again_unless_forced(write_project):
    root = write_project(manifest={"v": 1})
    p = project(root, manifest_req=True)
    (root / "target" / "manifest.json").write_text('{"v": 2}')
    p.mount_manifest()
    assert p.manifest == {"v": 1}
    p.mount_manifest(force_read=True)
    assert p.manifest == {"v": 2}


def test_read_false_with_force_unloads(write_project):
    root = write_project(manifest={"v": 1})
    p = project(root, manifest_req=True)
    p.mount_manifest(read=False, force_read=True)
    assert not hasattr(p, "manifest")
    p.mount_manifest()
    assert list(vars(p))[-1] == "manifest"  # set again after removal: it moves to the end


def test_catalog_positional_switches_are_read_then_force_run(project_copy):
    root = project_copy("proj_shop")
    (root / "target" / "catalog.json").write_text('{"marker": 1}')
    p = project(root)
    p.mount_catalog(True, True)  # read and force_run: docs generation runs, then the file is read
    assert "marker" not in p.catalog and "nodes" in p.catalog


def test_missing_manifest_is_produced_by_dbt_parse(project_copy):
    root = project_copy("proj_shop")
    os.remove(root / "target" / "manifest.json")
    p = project(root)
    p.mount_manifest(read=False)
    assert not hasattr(p, "manifest") and (root / "target" / "manifest.json").exists()
    assert "model.shop.customers" in p.manifest_obj.nodes
    p.mount_manifest()
    assert "model.shop.customers" in p.manifest["nodes"]


def test_artifact_that_dbt_did_not_write_raises(write_project):
    root = write_project()  # no dbt project here: dbt parse fails and writes nothing
    p = project(root)
    with pytest.raises(FileNotFoundError):
        p.mount_manifest()
    assert not hasattr(p, "manifest")


def test_invalid_json_keeps_previous_state(write_project):
    root = write_project(catalog={"a": 1})
    p = project(root, catalog_req=True)
    (root / "target" / "catalog.json").write_text("{not json")
    with pytest.raises(ValueError):
        p.mount_catalog(force_read=True)
    assert p.catalog == {"a": 1}


def test_save_catalog_writes_the_changed_mapping_compactly(write_project):
    root = write_project(catalog={"nodes": {"model.p.a": {"columns": {}}}})
    p = project(root, catalog_req=True)
    p.catalog["nodes"]["model.p.a"]["columns"]["é"] = {"type": "INT", "index": 1}
    p.save_catalog()
    raw = (root / "target" / "catalog.json").read_bytes()
    assert raw == '{"nodes":{"model.p.a":{"columns":{"é":{"type":"INT","index":1}}}}}'.encode()


def test_save_catalog_loads_an_unloaded_catalog_and_writes_it_back(write_project):
    root = write_project(catalog={"b": [1, 2], "a": None})
    (root / "target" / "catalog.json").write_text('{ "b": [1, 2],\n "a": null }\n')
    p = project(root)
    p.save_catalog()
    assert p.catalog == {"b": [1, 2], "a": None}
    assert (root / "target" / "catalog.json").read_text() == '{"b":[1,2],"a":null}'


def test_run_results(write_project, tmp_path):
    root = write_project(manifest={})
    p = project(root)
    assert p.get_run_results() is None and p.run_results is None
    (root / "target" / "run_results.json").write_text('{"results": []}')
    assert p.get_run_results() == {"results": []}
    other = tmp_path / "other"
    other.mkdir()
    (other / "run_results.json").write_text('{\n  "results": [{"status": "success"}]\n}')
    p.dump_run_results_from_dir(str(other))
    assert p.run_results == {"results": [{"status": "success"}]}
    assert (root / "target" / "run_results.json").read_text() == '{"results":[{"status":"success"}]}'
    with pytest.raises(FileNotFoundError):
        p.dump_run_results_from_dir(str(tmp_path / "none"))
    assert p.run_results == {"results": [{"status": "success"}]}
