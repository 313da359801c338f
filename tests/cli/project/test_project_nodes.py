"""The model graph, node selection, relation names, compiled SQL and compiling selected nodes."""
import os

import networkx as nx
import pytest

from morvalink.cli.lib.errors import MorvalinkErrorType
from morvalink.cli.project import DBTProject

PARENT_MAP = {
    "model.p.a": ["model.p.b"],
    "model.p.b": ["seed.p.s"],
    "model.p.c": ["model.p.a"],
    "seed.p.s": [],
    "test.p.t": ["model.p.a"],
    "model.p.x": ["metric.p.m"],
    "metric.p.m": ["model.p.y"],
    "model.p.y": ["source.p.src.tbl"],
    "analysis_q": ["model.p.c"],
    "snapshotz": [],
}


def project(root, dialect="duckdb", **kw):
    return DBTProject(str(root), dialect, "1.8", **kw)


@pytest.fixture
def graph_project(write_project):
    return project(write_project(manifest={"parent_map": PARENT_MAP, "nodes": {"model.p.a": {}, "test.p.t": {}}}))


def test_model_graph_bypasses_dropped_nodes(graph_project):
    graph_project.build_model_graph()
    g = graph_project.model_graph
    assert list(g.nodes) == ["model.p.a", "model.p.b", "model.p.c", "model.p.x", "model.p.y", "analysis_q",
                             "snapshotz"]
    assert set(g.edges) == {("model.p.a", "model.p.b"), ("model.p.c", "model.p.a"), ("model.p.x", "model.p.y"),
                            ("analysis_q", "model.p.c")}


def test_model_graph_with_sources_and_rebuild(graph_project):
    graph_project.build_model_graph(include_sources=True)
    first = graph_project.model_graph
    assert {("model.p.b", "seed.p.s"), ("model.p.y", "source.p.src.tbl")} <= set(first.edges)
    graph_project.build_model_graph(include_sources=False)
    assert graph_project.model_graph is first
    graph_project.build_model_graph(rebuild=True)
    assert "seed.p.s" not in graph_project.model_graph


@pytest.mark.parametrize("ids,depths,with_sources,expected", [
    (["model.p.a", "model.p.c"], (1, 0), False, {"model.p.a", "model.p.b", "model.p.c"}),
    (["model.p.a", "model.p.c"], (0, 1), False, {"model.p.a", "model.p.c", "analysis_q"}),
    (["model.p.a", "model.p.c"], (None, 0), True, {"model.p.a", "model.p.b", "model.p.c"}),
    (["model.p.a", "seed.p.s"], (0, 0), False, {"model.p.a"}),
    (["orders", "customers"], (0, 0), False, {"orders", "customers"}),
])
def test_ancestors_and_descendants(graph_project, ids, depths, with_sources, expected):
    if with_sources:
        graph_project.build_model_graph(include_sources=True)
    got = graph_project.get_ancestors_and_descendants(ids, *depths)
    assert sorted(got) == sorted(expected) and len(got) == len(set(got))


def test_node_list(graph_project):
    one = ["model.p.a"]
    assert graph_project.get_node_list(one, 2, 3) is one
    assert graph_project.get_node_list(["source.p.s.t"], 0, 0) == ["source.p.s.t"]
    assert not hasattr(graph_project, "model_graph")
    with pytest.raises(AttributeError):
        graph_project.get_node_list(None, 0, 0)  # the manifest is read, not loaded
    graph_project.mount_manifest()
    assert graph_project.get_node_list([], 0, 0) == ["model.p.a", "test.p.t"]
    with pytest.raises((nx.NetworkXError, KeyError)):
        graph_project.get_node_list(["orders", "customers"], 1, 0)


RELATIONS = {
    "nodes": {
        "model.p.quoted": {"relation_name": '"db"."sch"."q"', "database": "x", "schema": "y", "name": "z"},
        "model.p.built": {"relation_name": None, "database": "db", "schema": "sch", "name": "n", "alias": None},
        "model.p.aliased": {"database": "db", "schema": "sch", "name": "n", "alias": "al"},
        "model.p.partial": {"database": "db", "schema": None, "name": "n"},
        "model.p.empty": {},
        "source.p.s.t": {"relation_name": "wrong"},
    },
    "sources": {"source.p.s.t": {"database": "db", "schema": "raw", "name": "t", "identifier": "t"}},
}


@pytest.mark.parametrize("node_id,dialect,expected", [
    ("model.p.quoted", "bigquery", '"db"."sch"."q"'),
    ("model.p.built", "duckdb", "db.sch.n"),
    ("model.p.aliased", "snowflake", "db.sch.al"),
    ("model.p.aliased", "bigquery", "`db`.`sch`.`al`"),
    ("model.p.built", "databricks", "`db`.`sch`.`n`"),
    ("model.p.built", "postgres", "db.sch.n"),
    ("model.p.partial", "duckdb", None),
    ("model.p.empty", "duckdb", None),
    ("model.p.missing", "duckdb", None),
    ("source.p.s.t", "redshift", "db.raw.t"),
])
def test_relation_name(write_project, node_id, dialect, expected):
    p = project(write_project(manifest=RELATIONS), dialect)
    assert p.get_relation_name(node_id) == expected


def test_compiled_sql_path_and_missing_nodes(write_project):
    manifest = {"nodes": {"model.shop.orders": {"original_file_path": "models/orders.sql"}},
                "disabled": {"model.shop.off": [{"original_file_path": "models/off.sql"}]}}
    p = project(write_project(manifest=manifest))
    assert p.get_compiled_sql_path("model.shop.orders") == os.path.join(p.compiled_sql_path, "shop",
                                                                        "models/orders.sql")
    assert p.get_compiled_sql_path("model.shop.off", get_run_sql=True) == os.path.join(p.run_sql_path, "shop",
                                                                                       "models/off.sql")
    errors = []
    assert p.get_compiled_sql_path("model.shop.gone", errors=errors) is None
    assert p.get_compiled_sql("model.shop.orders.v3", errors=errors) is None
    assert [e.to_dict() for e in errors] == [
        {"node_id": "model.shop.gone", "type": "FileNotFoundError", "msg": "Node not found: gone",
         "dialect": "duckdb", "context": None},
        {"node_id": "model.shop.orders.v3", "type": "FileNotFoundError", "msg": "Node not found: v3",
         "dialect": "duckdb", "context": None}]
    assert errors[0].type is MorvalinkErrorType.FILE_NOT_FOUND


def test_compiled_sql_is_compiled_when_missing(project_copy):
    root = project_copy("proj_shop")
    p = project(root)
    path = p.get_compiled_sql_path("model.shop.customers")
    if os.path.exists(path):
        os.remove(path)
    sql = p.get_compiled_sql("model.shop.customers")
    assert "group by customer" in sql and os.path.exists(path)
    # Without a deferral path, deferral is an error, not a record.
    with pytest.raises(Exception, match="^No deferral target path specified$"):
        p.get_compiled_sql("model.shop.customers", defer=True)


def test_compile_failure_is_recorded(project_copy):
    root = project_copy("proj_shop")
    (root / "models" / "broken.sql").write_text("select * from {{ ref('no_such_model') }}")
    p = project(root)
    p.mount_manifest()
    p.manifest["nodes"]["model.shop.broken"] = {"original_file_path": "models/broken.sql"}
    a = []
    assert p.get_compiled_sql("model.shop.broken", errors=a) is None
    assert p.get_compiled_sql("model.shop.broken") is None  # its own fresh list
    assert [e.msg for e in a] == ["Compiled SQL not found for broken"]


def test_missing_sql_of_a_versioned_model_is_named_by_the_ids_last_part(project_copy):
    """The records callers match name a node by its id's last part, a version included."""
    root = project_copy("proj_shop")
    p = project(root)
    os.remove(p.get_compiled_sql_path("model.shop.orders.v2", get_run_sql=True))
    (root / "models" / "orders_v2.sql").write_text("select * from {{ ref('no_such_model') }}")
    os.remove(p.get_compiled_sql_path("model.shop.orders.v2"))
    errors = []
    assert p.get_compiled_sql("model.shop.orders.v2", errors=errors, get_run_sql=True) is None
    assert p.get_compiled_sql("model.shop.orders.v2", errors=errors) is None
    assert [e.msg for e in errors] == ["Run SQL not found for v2", "Compiled SQL not found for v2"]


def test_compile_selects_versioned_models_by_name_and_version(project_copy, tmp_path):
    root = project_copy("proj_shop")
    p = project(root, target_path=str(tmp_path / "t"), manifest_req=False)
    out, err, ok = p.dbt_compile(["model.shop.orders.v2"])
    assert ok is True, out + err
    compiled = tmp_path / "t" / "compiled" / "shop" / "models"
    assert sorted(os.listdir(compiled)) == ["orders_v2.sql"]


def test_compile_widens_two_nodes_and_rereads_manifest(project_copy, tmp_path):
    root = project_copy("proj_shop")
    p = project(root, target_path=str(tmp_path / "t"))
    out, err, ok = p.dbt_compile(["model.shop.customers", "model.shop.orders.v1"], predecessor_depth=1,
                                 update_manifest=True)
    assert ok is True, out + err
    compiled = tmp_path / "t" / "compiled" / "shop" / "models"
    assert sorted(f for f in os.listdir(compiled) if f.endswith(".sql")) == [
        "customers.sql", "orders_v1.sql", "stg_orders.sql"]
    assert p.manifest["metadata"]["dbt_version"].startswith("1.8")


def test_compile_of_the_whole_project(project_copy, tmp_path):
    root = project_copy("proj_shop")
    p = project(root, target_path=str(tmp_path / "t"))
    out, err, ok = p.dbt_compile(None, prevent_recursion=False)
    assert ok is True, out + err
    compiled = tmp_path / "t" / "compiled" / "shop" / "models"
    assert sorted(os.listdir(compiled)) == ["customers.sql", "orders_v1.sql", "orders_v2.sql", "schema.yml",
                                            "stg_orders.sql"]
