"""validate through `python -m morvalink` on DuckDB (calling process) and on PostgreSQL (the
worker pool), the pre-flight, and what travels to a fresh worker."""
from __future__ import annotations

import pickle
import shutil
import subprocess
import sys

import pytest

from conftest import envelope, run_cli

from .conftest import cli_env, open_project, project_args

BAD_SQL = "select no_such_column from {{ ref('stg_orders') }}\n"


def validate(project, dialect, *nodes, extra=(), version="1.8", env=None):
    proc = run_cli("validate", *nodes, *project_args(project, dialect, version), *extra,
                   env=cli_env(project, **(env or {})))
    return envelope(proc)


def test_duckdb_failing_model_gets_its_record_while_others_pass(project_copy):
    shop = project_copy("proj_shop")
    (shop / "models" / "broken.sql").write_text(BAD_SQL)
    out = validate(shop, "duckdb", "model.shop.customers", "model.shop.broken", "model.shop.stg_orders")
    assert out["success"] is True and out["stderr"] == ""
    good1, bad, good2 = out["stdout"]
    assert good1 == good2 == {"errors": [], "bytes_processed": None, "cost": None}
    [err] = bad["errors"]
    assert err["type"] == "DatabaseError" and "no_such_column" in err["msg"]
    assert err["context"]["sql"].startswith("select no_such_column from")
    # The temporary macros and result files are gone.
    assert not list((shop / "macros").glob("*morvalink*")) and not list((shop / "target").glob("test_*"))


def test_postgres_validates_on_the_pool(pg_project):
    (pg_project / "models" / "broken.sql").write_text(BAD_SQL)
    nodes = ["model.pgshop.customers", "model.pgshop.broken", "model.pgshop.orders_view",
             "model.pgshop.big_orders", "model.pgshop.stg_orders"]
    out = validate(pg_project, "postgres", *nodes)
    assert out["success"] is True
    errors = [r["errors"] for r in out["stdout"]]
    assert [bool(e) for e in errors] == [False, True, False, False, False]
    assert errors[1][0]["type"] == "DatabaseError" and "no_such_column" in errors[1][0]["msg"]
    assert errors[1][0]["dialect"] == "postgres"
    assert not list((pg_project / "macros").glob("*morvalink*"))


class RecordingPool:
    """mpire's pool, recording how it was asked for."""
    calls: list = []

    def __new__(cls, *args, **kw):
        import mpire
        RecordingPool.calls.append(kw)
        return mpire.pool.WorkerPool(*args, **kw)


def test_several_postgres_nodes_really_use_fork_server_workers(pg_project, monkeypatch):
    import mpire
    from morvalink.cli.preview.validate import get_validation_parallel
    RecordingPool.calls = []
    monkeypatch.setattr(mpire, "WorkerPool", RecordingPool)
    proj = open_project(pg_project, manifest_req=True)
    nodes = ["model.pgshop.customers", "model.pgshop.stg_orders", "model.pgshop.big_orders"]
    out = get_validation_parallel(proj, nodes)
    assert out == {"success": True, "stdout": [{"errors": [], "bytes_processed": None, "cost": None}] * 3,
                   "stderr": ""}
    [call] = RecordingPool.calls
    assert call["n_jobs"] == 3 and call["start_method"] == "forkserver"
    # The workers get the hand-over of the project and the check's worker by name.
    assert call["shared_objects"][1:] == ("morvalink.cli.preview.validate", "get_validation_dialect")


class NoPool:
    def __init__(self, *a, **kw):
        raise AssertionError("a pool was started")


@pytest.mark.parametrize("dialect", ["postgres", "snowflake"])
def test_empty_node_list_is_an_empty_success_without_pool(pg_project, monkeypatch, dialect):
    import mpire
    from morvalink.cli.preview.describe import describe_parallel
    from morvalink.cli.preview.query import query_preview_parallel
    from morvalink.cli.preview.validate import get_validation_parallel
    monkeypatch.setattr(mpire, "WorkerPool", NoPool)
    proj = open_project(pg_project, dialect)
    empty = {"success": True, "stdout": [], "stderr": ""}
    assert get_validation_parallel(proj, [], recompile=True) == empty
    assert query_preview_parallel(proj, [], recompile=True) == empty
    assert describe_parallel(proj, [], update=True) == empty


def test_node_without_compiled_sql_gets_file_not_found_and_others_go_on(pg_project):
    # One model lost its compiled file (the pre-flight compiles it), one node is unknown.
    (pg_project / "target" / "compiled" / "pgshop" / "models" / "customers.sql").unlink()
    out = validate(pg_project, "postgres", "model.pgshop.ghost", "model.pgshop.customers",
                   "model.pgshop.stg_orders", extra=["--no-recompile"])
    ghost, customers, stg = out["stdout"]
    assert ghost["errors"] == [{"node_id": "model.pgshop.ghost", "type": "FileNotFoundError",
                                "msg": "Node not found: ghost", "dialect": "postgres", "context": None}]
    assert customers["errors"] == [] and stg["errors"] == []


def test_worker_error_reaches_the_command_with_its_type(pg_project):
    from morvalink.cli.preview.describe import describe_parallel
    proj = open_project(pg_project, manifest_req=True)
    proj.manifest["nodes"]["model.pgshop.customers"]["relation_name"] = "customers_only"
    with pytest.raises(ValueError, match="Relation name without database, schema and table: customers_only"):
        describe_parallel(proj, ["model.pgshop.stg_orders", "model.pgshop.customers"])


CHILD = """
import pickle, sys
objs = pickle.load(sys.stdin.buffer)
print(sorted(m for m in sys.modules if m.startswith("morvalink")) and "ok")
proj, record, kind, dialect, err, workers = objs
assert not hasattr(proj, "connection") and not hasattr(proj, "manifest_obj"), proj.__dict__.keys()
assert proj.manifest["nodes"] and proj.dialect.value == "postgres"
assert record.to_dict()["errors"][0]["type"] == "DatabaseError"
assert str(kind) == "DatabaseError" and str(dialect) == "postgres"
assert type(err).__name__ == "ValueError" and str(err) == "boom"
print([w.__name__ for w in workers])
"""


def test_pool_transfer_pickles_into_a_fresh_process(pg_project):
    from morvalink.cli.lib.errors import MorvalinkCliError, MorvalinkErrorType
    from morvalink.cli.dbt.dialect import DBTDialect
    from morvalink.cli.preview import _pool, describe, query, validate
    proj = open_project(pg_project, manifest_req=True)
    proj.connection = object()  # a live connection stays home
    proj.manifest_obj = object()
    err = MorvalinkCliError("model.x", MorvalinkErrorType.DATABASE_ERROR, "m", DBTDialect.POSTGRES)
    record = validate.ValidationOutput([err], None, None)
    workers = [_pool.worker_call, _pool.worker_init, _pool.worker_exit, validate.get_validation_dialect,
               validate.get_validation, query.query_preview, describe.describe]
    data = pickle.dumps((proj, record, MorvalinkErrorType.DATABASE_ERROR, DBTDialect.POSTGRES,
                         ValueError("boom"), workers))
    proc = subprocess.run([sys.executable, "-c", CHILD], input=data, capture_output=True)
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout.decode().splitlines()[-1] == str(
        ["worker_call", "worker_init", "worker_exit", "get_validation_dialect", "get_validation",
         "query_preview", "describe"])


def test_full_check_runs_the_lineage_preparation(project_copy):
    shop = project_copy("proj_shop")
    out = validate(shop, "duckdb", "model.shop.customers", "model.shop.stg_orders",
                   extra=["--no-only-check-database"])
    assert out["stdout"] == [{"errors": [], "bytes_processed": None, "cost": None}] * 2


def test_full_check_on_the_postgres_pool(pg_project):
    out = validate(pg_project, "postgres", "model.pgshop.customers", "model.pgshop.big_orders",
                   extra=["--no-only-check-database"])
    assert out["stdout"] == [{"errors": [], "bytes_processed": None, "cost": None}] * 2


def test_deferral_to_a_second_target(project_copy, tmp_path):
    shop = project_copy("proj_shop")
    state = tmp_path / "state"
    shutil.copytree(shop / "target", state)
    out = validate(shop, "duckdb", "model.shop.customers", "model.shop.stg_orders",
                   extra=["--deferral-target-dir", str(state)])
    assert out["success"] is True
    assert [r["errors"] for r in out["stdout"]] == [[], []]


def test_dbt14_child_process_road(project_copy, dbt14_bin):
    import os
    shop = project_copy("proj_shop")
    (shop / "models" / "broken.sql").write_text(BAD_SQL)
    shutil.rmtree(shop / "target")
    env = {"PATH": f"{dbt14_bin}{os.pathsep}{os.environ['PATH']}"}
    subprocess.run([str(dbt14_bin / "dbt"), "seed"], cwd=shop, env={**os.environ, **env,
                   "DBT_PROFILES_DIR": str(shop)}, check=True, capture_output=True)
    out = validate(shop, "duckdb", "model.shop.customers", "model.shop.broken", version="1.4", env=env)
    assert out["success"] is True
    assert out["stdout"][0]["errors"] == []
    assert out["stdout"][1]["errors"][0]["type"] == "DatabaseError"
