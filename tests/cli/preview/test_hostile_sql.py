"""Hostile compiled SQL across the commands that read it, through `python -m morvalink`: a file that
is missing, not UTF-8, empty, reached by a climbing path from the manifest, or a link out of the
project gives its node a record, and the healthy nodes of the same run get their results."""
from __future__ import annotations

import json
import shutil

import pytest

from conftest import built_project, envelope, run_cli, run_dbt

from .conftest import cli_env, project_args

P = "model.shop."
SECRET = "TOPSECRET"
HEALTHY = ["stg_orders", "customers"]
HOSTILE = ["h_missing", "h_not_utf8", "h_empty", "h_climbs", "h_link"]
NODES = [P + name for name in HOSTILE + HEALTHY]

NO_SQL = ("FileNotFoundError", "Could not get compiled sql for model")
REFUSED = ("MiscellaneousError", "Refusing to read the SQL of {name}: ")
# The record each hostile node gets from each command: (type, beginning of the message); None for no
# record. Lineage leaves a model with an empty file out without a record; validate and preview send
# the empty text to the warehouse, whose error is the record; preview names a node without SQL in
# its own words. describe reads no compiled SQL: every node is described.
EXPECTED = {
    "h_missing": {"lineage": ("FileNotFoundError", "Compiled SQL not found for h_missing"),
                  "validate": ("FileNotFoundError", "Compiled SQL not found for h_missing"),
                  "preview": NO_SQL},
    "h_not_utf8": {"lineage": ("MiscellaneousError", "Compiled SQL of h_not_utf8 is not UTF-8 text: "),
                   "validate": ("MiscellaneousError", "Compiled SQL of h_not_utf8 is not UTF-8 text: "),
                   "preview": NO_SQL},
    "h_empty": {"lineage": None, "validate": ("DatabaseError", ""), "preview": ("DatabaseError", "")},
    "h_climbs": {"lineage": REFUSED, "validate": REFUSED, "preview": NO_SQL},
    "h_link": {"lineage": REFUSED, "validate": REFUSED, "preview": NO_SQL},
}


@pytest.fixture(scope="session")
def hostile_built(built_root):
    """proj_shop with five more models over stg_orders, built and documented once."""
    dest = built_root / "hostile_shop"
    if not dest.exists():
        shutil.copytree(built_project("proj_shop", built_root), dest)
        for name in HOSTILE:
            (dest / "models" / f"{name}.sql").write_text("select id, amount from {{ ref('stg_orders') }}\n")
        run_dbt(dest, "run")
        run_dbt(dest, "docs", "generate")
    return dest


def make_hostile(project):
    """Each hostile node's compiled SQL made as its name says; the secret lies outside the project."""
    secret = project.parent / "secret.sql"
    secret.write_text(f"select '{SECRET}' as leaked")
    compiled = project / "target" / "compiled" / "shop" / "models"
    (project / "models" / "h_missing.sql").unlink()  # a model removed since the last parse
    (compiled / "h_missing.sql").unlink()
    (compiled / "h_not_utf8.sql").write_bytes(b"select id, amount \xff\xfe from x")
    (compiled / "h_empty.sql").write_text("")
    (compiled / "h_link.sql").unlink()
    (compiled / "h_link.sql").symlink_to(secret)
    manifest_path = project / "target" / "manifest.json"
    manifest = json.loads(manifest_path.read_text())
    # From target/compiled/shop, four levels up is the folder that holds the project.
    manifest["nodes"][P + "h_climbs"]["original_file_path"] = "../../../../secret.sql"
    manifest_path.write_text(json.dumps(manifest))


COMMANDS = {
    "lineage": ["--predecessor-depth", "0", "--successor-depth", "0"],
    "validate": ["--no-recompile"],  # a compile would write the files afresh
    "preview": ["--no-recompile"],
    "describe": ["--no-update"],
}


def records_by_node(command, out):
    if command == "lineage":
        return {e["node_id"]: e for e in out["stdout"]["errors"]}
    return {node: result["errors"][0] for node, result in zip(NODES, out["stdout"]) if result["errors"]}


# The field that holds a node's result (validate: an accepted query has no errors, and that is all).
RESULT = {"validate": None, "preview": "preview", "describe": "column_dict"}


def has_result(command, out, node):
    """Whether `node` got its result in the command's output."""
    if command == "lineage":  # an edge into one of its columns
        return any(e["target"].startswith(node + ".") for e in out["stdout"]["lineage"]["links"])
    result = out["stdout"][NODES.index(node)]
    return result["errors"] == [] and (RESULT[command] is None or bool(result[RESULT[command]]))


@pytest.mark.parametrize("command", COMMANDS)
def test_hostile_compiled_sql_gets_records_while_healthy_nodes_go_on(hostile_built, tmp_path, command):
    project = tmp_path / "shop"
    shutil.copytree(hostile_built, project)
    make_hostile(project)
    proc = run_cli(command, *NODES, *project_args(project, "duckdb"), *COMMANDS[command], env=cli_env(project))
    assert SECRET not in proc.stdout + proc.stderr
    out = envelope(proc)
    assert out["success"] is True and out["stderr"] == "", out
    records = records_by_node(command, out)
    for name in HOSTILE:
        expected = EXPECTED[name].get(command)
        if expected is None:
            assert P + name not in records, records[P + name]
            continue
        kind, start = expected
        record = records[P + name]
        assert record["type"] == kind and record["msg"].startswith(start.format(name=name)), record
    if command == "lineage":  # no SQL read, no lineage
        assert not any(has_result(command, out, P + name) for name in HOSTILE)
    for node in NODES if command == "describe" else [P + n for n in HEALTHY]:
        assert has_result(command, out, node), (node, out["stdout"])
    assert not list((project / "macros").glob("*morvalink*"))


def test_compiled_sql_that_is_not_utf8_on_the_pool(pg_project):
    compiled = pg_project / "target" / "compiled" / "pgshop" / "models" / "customers.sql"
    compiled.write_bytes(b"select \xe9t\xe9 from x")
    nodes = ["model.pgshop.customers", "model.pgshop.stg_orders", "model.pgshop.big_orders"]
    for command in ("validate", "preview"):
        out = envelope(run_cli(command, *nodes, *project_args(pg_project, "postgres"), "--no-recompile",
                               env=cli_env(pg_project)))
        bad, *good = out["stdout"]
        [record] = bad["errors"]
        if command == "validate":
            assert record["type"] == "MiscellaneousError" and "is not UTF-8 text" in record["msg"]
        else:
            assert (record["type"], record["msg"]) == NO_SQL
        assert all(r["errors"] == [] for r in good), good
