"""The project model with hostile or broken inputs: node names that dbt would read as options, SQL
paths from the manifest that leave the project, compiled SQL that is not UTF-8, artifacts of the
wrong shape."""
import os

import pytest

from morvalink.cli.project import DBTProject


def project(root, **kw):
    return DBTProject(str(root), "duckdb", "1.8", **kw)


# ---- node names that dbt would read as options ----------------------------------------------------

@pytest.mark.parametrize("node_id", ["model.p.--project-dir=/elsewhere", "-s", "model.p.-x.v2", "-x.p.a"])
@pytest.mark.parametrize("operation", ["dbt_compile", "generate_run_sql_files"])
def test_names_that_look_like_options_never_reach_dbt(write_project, node_id, operation):
    root = write_project(yml="name: p\nprofile: p\nconfig-version: 2\n")
    p = project(root)
    with pytest.raises(ValueError, match='begins with "-" and dbt would read it as an option'):
        getattr(p, operation)([node_id])
    assert not (root / "target").exists()  # no dbt run started


# ---- SQL paths from the manifest --------------------------------------------------------------------

@pytest.mark.parametrize("node_id,original_file_path,problem", [
    ("model.shop.orders", "../../../../secret.sql", "leaves the project"),
    ("model.shop.orders", "models/../../../../../secret.sql", "leaves the project"),
    ("model.shop.orders", "/etc/passwd", "leaves the project"),
    ("model.shop.orders", "..", "leaves the project"),
    ("model.shop.orders", None, "the manifest gives it no original_file_path"),
    ("model.shop.orders", 42, "the manifest gives it no original_file_path"),
    ("model.shop.orders", "", "the manifest gives it no original_file_path"),
    ("model...orders", "models/orders.sql", "is not a folder name"),
    ("model.sh/op.orders", "models/orders.sql", "is not a folder name"),
    # Inside the project, and inside the folder of an installed package: read as before.
    ("model.shop.orders", "models/sub/../orders.sql", None),
    ("model.dbt_utils.helper", "models/helper.sql", None),
])
@pytest.mark.parametrize("run_sql", [False, True])
def test_sql_paths_from_the_manifest(write_project, node_id, original_file_path, problem, run_sql):
    node = {} if original_file_path is None else {"original_file_path": original_file_path}
    p = project(write_project(manifest={"nodes": {node_id: node}}))
    errors = []
    path = p.get_compiled_sql_path(node_id, errors=errors, get_run_sql=run_sql)
    folder = p.run_sql_path if run_sql else p.compiled_sql_path
    if problem is None:
        assert errors == [] and path == os.path.join(folder, node_id.split(".")[1], original_file_path)
        return
    assert path is None
    [record] = [e.to_dict() for e in errors]
    assert record["node_id"] == node_id and record["type"] == "MiscellaneousError"
    assert record["msg"].startswith(f"Refusing to read the SQL of {node_id.split('.')[-1]}: ") and problem in record["msg"]
    # get_compiled_sql gives the same single record and runs no dbt.
    errors = []
    assert p.get_compiled_sql(node_id, errors=errors, get_run_sql=run_sql) is None and len(errors) == 1


def test_a_compiled_file_linked_outside_is_not_read(write_project, tmp_path):
    secret = tmp_path / "secret.sql"
    secret.write_text("select 'TOPSECRET'")
    root = write_project(manifest={"nodes": {"model.shop.orders": {"original_file_path": "models/orders.sql"}}})
    compiled = root / "target" / "compiled" / "shop" / "models" / "orders.sql"
    compiled.parent.mkdir(parents=True)
    compiled.symlink_to(secret)
    errors = []
    assert project(root).get_compiled_sql("model.shop.orders", errors=errors) is None
    assert "resolves outside" in errors[0].msg and "TOPSECRET" not in repr(errors[0].to_dict())


def test_compiled_sql_that_is_not_utf8_is_a_record(write_project):
    nodes = {"model.shop.bad": {"original_file_path": "models/bad.sql"},
             "model.shop.good": {"original_file_path": "models/good.sql"}}
    root = write_project(manifest={"nodes": nodes})
    folder = root / "target" / "compiled" / "shop" / "models"
    folder.mkdir(parents=True)
    (folder / "bad.sql").write_bytes(b"select '\xe9t\xe9'")  # Latin-1, not UTF-8
    (folder / "good.sql").write_text("select 'été'", encoding="utf-8")
    p = project(root)
    errors = []
    assert p.get_compiled_sql("model.shop.bad", errors=errors) is None
    assert p.get_compiled_sql("model.shop.good", errors=errors) == "select 'été'"
    [record] = [e.to_dict() for e in errors]
    assert record["node_id"] == "model.shop.bad" and record["type"] == "MiscellaneousError"
    assert record["msg"].startswith("Compiled SQL of bad is not UTF-8 text: 'utf-8' codec can't decode byte 0xe9")


# ---- artifacts of the wrong shape ------------------------------------------------------------------

@pytest.mark.parametrize("manifest,call,expected", [
    ({"nodes": {}}, lambda p: p.build_model_graph(), 'it has no "parent_map" object'),
    ({"parent_map": {"model.p.a": "model.p.b"}}, lambda p: p.build_model_graph(),
     'its "parent_map" entry for model.p.a is not an array'),
    ({"parent_map": []}, lambda p: p.build_model_graph(), 'its "parent_map" is an array, not an object'),
    ({"sources": {}}, lambda p: p.get_relation_name("model.p.a"), 'it has no "nodes" object'),
    ({"nodes": {}, "sources": "x"}, lambda p: p.get_relation_name("source.p.s.t"),
     'its "sources" is a string, not an object'),
    ({"nodes": {}, "disabled": [1]}, lambda p: p.get_compiled_sql_path("model.p.a"),
     'its "disabled" is an array, not an object'),
])
def test_manifest_of_the_wrong_shape_names_the_file(write_project, manifest, call, expected):
    p = project(write_project(manifest=manifest))
    with pytest.raises(ValueError) as raised:
        call(p)
    assert str(raised.value) == f"{p.manifest_path} is not a dbt manifest file: {expected}"


def test_artifact_that_is_not_json_names_the_file(write_project):
    root = write_project(manifest={"nodes": {}})
    (root / "target" / "manifest.json").write_text('{"nodes": {"model.p.a": ')
    with pytest.raises(ValueError, match=r"manifest\.json is not a dbt artifact: it is not valid JSON \("):
        project(root, manifest_req=True)
