"""preview through `python -m morvalink`: the limit, literal text kept, records per node."""
from __future__ import annotations

import json

import pytest

from conftest import envelope, run_cli

from .conftest import cli_env, project_args


def preview(project, dialect, *nodes, extra=()):
    return envelope(run_cli("preview", *nodes, *project_args(project, dialect), *extra,
                            env=cli_env(project)))


def test_postgres_preview_honours_the_limit_on_the_pool(pg_project):
    out = preview(pg_project, "postgres", "model.pgshop.stg_orders", "model.pgshop.orders_view",
                  "model.pgshop.ghost", extra=["--limit", "2"])
    stg, view, ghost = out["stdout"]
    rows = json.loads(stg["preview"])
    assert len(rows) == 2 and stg["errors"] == []
    # A string literal spanning two lines comes back exactly as written.
    assert {r["two_line_text"] for r in json.loads(view["preview"])} == {"a\nb"}
    assert ghost == {"errors": [{"node_id": "model.pgshop.ghost", "type": "FileNotFoundError",
                                 "msg": "Could not get compiled sql for model", "dialect": "postgres",
                                 "context": None}], "preview": None}


@pytest.mark.parametrize("limit, count", [("1", 1), ("0", 0), ("100", 3)])
def test_duckdb_preview_limit(project_copy, limit, count):
    shop = project_copy("proj_shop")
    out = preview(shop, "duckdb", "model.shop.stg_orders", "model.shop.customers", extra=["--limit", limit])
    assert [r["errors"] for r in out["stdout"]] == [[], []]
    assert len(json.loads(out["stdout"][0]["preview"])) == min(count, 3)


def test_failed_compile_is_reported_without_previewing(project_copy):
    shop = project_copy("proj_shop")
    (shop / "models" / "customers.sql").write_text("select {{ nope( }}\n")
    out = preview(shop, "duckdb", "model.shop.customers", "model.shop.stg_orders")
    assert out["success"] is False
    assert "unexpected '}'" in out["stdout"] + out["stderr"]
    assert not list((shop / "macros").glob("*morvalink*"))
