"""Hostile and broken inputs through the command line, on a real DuckDB project: node names that dbt
would read as options, paths from artifacts that leave the project, out-of-range depths, artifacts of
the wrong shape, compiled SQL that is not text, a catalog written with errors, and several lineage
runs at once on a project without target/."""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys

import pytest

from conftest import envelope, run_cli

P = "model.lin_shop."
BIG = 2 ** 63 - 1


def opts(root, target=None):
    return ["--project-dir", str(root), "--target-dir", str(target or root / "target"), "--dialect", "duckdb",
            "--version", "1.8"]


def lineage(root, *ids, extra=(), target=None):
    return run_cli("lineage", *ids, *opts(root, target), *extra)


@pytest.fixture
def shop(project_copy):
    return project_copy("lin_shop")


def usage_message(proc):
    """The usage error's text without the frame the command framework draws around it."""
    return " ".join(proc.stderr.replace("\u2502", " ").split())


def graph_shape(out):
    """A lineage envelope with its graphs as sets, which do not depend on the order of selection."""
    def shape(graph):
        return ({n["id"] for n in graph["nodes"]},
                {(link["source"], link["target"], tuple(sorted(link.get("ntype", [])))) for link in graph["links"]})
    body = out["stdout"]
    return (out["success"], body["original_file_paths"], shape(body["lineage"]), shape(body["table_lineage"]),
            body["errors"])


def edit_json(path, change):
    doc = json.loads(path.read_text())
    change(doc)
    path.write_text(json.dumps(doc))


# ---- node names that dbt would read as options ----------------------------------------------------

@pytest.mark.parametrize("command,ids", [
    ("compile", ["model.p.--project-dir=/elsewhere"]),
    ("compile", [P + "stg_orders", "model.p.--target-path=/tmp/x"]),
    ("compile", ["--", "-s"]),
    ("compile", ["model.p.-v.v2"]),
    ("lineage", [P + "stg_orders", "model.p.--project-dir=/elsewhere"]),
    ("lineage", ["--", "--profiles-dir=/elsewhere"]),
])
def test_node_names_that_look_like_options_are_usage_errors(shop, tmp_path, command, ids):
    target = tmp_path / "fresh_target"
    proc = run_cli(command, *ids, *opts(shop, target))
    assert proc.returncode == 2 and proc.stdout == "", proc.stderr
    assert "dbt would read it as an option" in usage_message(proc)
    assert not target.exists()  # nothing ran: no dbt run would have left the target directory absent


def test_lineage_does_not_compile_a_manifest_model_named_like_an_option(shop):
    # dbt accepts a model file named "-dash.sql"; its node is model.lin_shop.-dash.
    (shop / "models" / "-dash.sql").write_text("select customer_id from {{ ref('stg_customers') }}\n")
    subprocess.run([str(shutil.which("dbt", path=os.path.dirname(sys.executable))), "parse"], cwd=shop,
                   env=dict(os.environ, DBT_PROFILES_DIR=str(shop)), check=True, capture_output=True)
    out = envelope(lineage(shop, P + "stg_customers", extra=["--successor-depth", "1"]))
    assert out["success"] is True, out
    records = {e["node_id"]: e for e in out["stdout"]["errors"]}
    assert records[P + "-dash"]["type"] == "FileNotFoundError"
    assert "begins with \"-\"" in records[P + "-dash"]["msg"]
    # The other models went on: their columns are in the lineage.
    nodes = {n["id"] for n in out["stdout"]["lineage"]["nodes"]}
    assert P + "customer_orders.full_name" in nodes and P + "stg_customers.full_name" in nodes


# ---- paths from artifacts --------------------------------------------------------------------------

@pytest.mark.parametrize("how", ["climbs", "absolute", "link"])
def test_sql_paths_from_the_manifest_stay_inside_the_project(shop, tmp_path, how):
    secret = tmp_path / "secret.sql"
    secret.write_text("select 'TOPSECRET' as leaked")
    manifest = shop / "target" / "manifest.json"
    node = P + "stg_payments"
    if how == "link":
        compiled = shop / "target" / "compiled" / "lin_shop" / "models" / "stg_payments.sql"
        compiled.unlink()
        compiled.symlink_to(secret)
    else:
        # From target/compiled/lin_shop, four levels up is the folder that holds the project.
        path = "../../../../secret.sql" if how == "climbs" else str(secret)
        edit_json(manifest, lambda m: m["nodes"][node].update(original_file_path=path))
    proc = lineage(shop, P + "customer_orders", extra=["--predecessor-depth", "2"])
    out = envelope(proc)
    assert "TOPSECRET" not in proc.stdout + proc.stderr
    [record] = [e for e in out["stdout"]["errors"] if e["node_id"] == node]
    assert record["type"] == "MiscellaneousError" and record["msg"].startswith("Refusing to read the SQL of")
    nodes = {n["id"] for n in out["stdout"]["lineage"]["nodes"]}
    assert P + "customer_orders.total" in nodes and P + "stg_orders.amount" in nodes


# ---- depths ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("command,option,value", [
    ("lineage", "--predecessor-depth", str(2 ** 63)),
    ("lineage", "--predecessor-depth", str(-2 ** 63)),
    ("lineage", "--successor-depth", str(10 ** 30)),
    ("lineage", "--successor-depth", str(-10 ** 30)),
    ("compile", "--predecessor-depth", str(-2 ** 63)),
    ("compile", "--successor-depth", str(2 ** 64)),
])
def test_out_of_range_depths_are_usage_errors(shop, tmp_path, command, option, value):
    target = tmp_path / "fresh_target"
    proc = run_cli(command, P + "stg_orders", *opts(shop, target), option, value)
    assert proc.returncode == 2 and proc.stdout == "", proc.stderr
    message = usage_message(proc)
    assert f"Invalid value for '{option}'" in message and "9223372036854775807" in message
    assert not target.exists()


@pytest.mark.parametrize("extra,same_as", [
    (["--table-only", "--predecessor-depth", str(-BIG)], ["--table-only", "--predecessor-depth", "-5"]),
    (["--predecessor-depth", str(-BIG)], ["--predecessor-depth", "1"]),
    (["--predecessor-depth", str(BIG), "--successor-depth", str(BIG)],
     ["--predecessor-depth", "50", "--successor-depth", "50"]),
])
def test_the_extreme_depths_select_as_their_neighbours(shop, extra, same_as):
    got = envelope(lineage(shop, P + "stg_orders", extra=extra))
    want = envelope(lineage(shop, P + "stg_orders", extra=same_as))
    assert got["success"] is True and graph_shape(got) == graph_shape(want)


# ---- artifacts of the wrong shape ------------------------------------------------------------------

MANIFEST, CATALOG = "manifest.json", "catalog.json"


@pytest.mark.parametrize("artifact,content,expected", [
    (MANIFEST, '{"nodes": {', "is not a dbt artifact: it is not valid JSON"),
    (CATALOG, "", "is not a dbt artifact: it is not valid JSON"),
    (MANIFEST, "[]", "is not a dbt manifest file: it holds an array, not an object"),
    (MANIFEST, lambda m: m.pop("parent_map"), 'is not a dbt manifest file: it has no "parent_map" object'),
    (MANIFEST, lambda m: m.update(nodes=["x"]), 'is not a dbt manifest file: its "nodes" is an array'),
    (MANIFEST, lambda m: m["nodes"][P + "stg_orders"].pop("resource_type"),
     f'is not a dbt manifest file: its entry {P}stg_orders has no "resource_type"'),
    (CATALOG, '{"nodes": {}}', 'is not a dbt catalog file: it has no "sources" object'),
    (CATALOG, lambda c: c["nodes"][P + "stg_orders"]["columns"]["amount"].pop("type"),
     f'is not a dbt catalog file: its entry {P}stg_orders column amount has no "type"'),
])
def test_artifacts_of_the_wrong_shape_are_named(shop, artifact, content, expected):
    path = shop / "target" / artifact
    if callable(content):
        edit_json(path, content)
    else:
        path.write_text(content)
    proc = lineage(shop, P + "customer_orders")
    if proc.returncode == 0:  # found by the analysis: its failure envelope
        out = envelope(proc)
        assert out["success"] is False and out["stdout"] == ""
        message = out["stderr"]
    else:  # found while the project loads its artifacts: the error ends the run
        assert proc.returncode == 1 and proc.stdout == ""
        message = proc.stderr
    assert str(path) in message and expected in message, message


def test_compiled_sql_that_is_not_utf8_gets_its_own_record(shop):
    compiled = shop / "target" / "compiled" / "lin_shop" / "models" / "stg_payments.sql"
    compiled.write_bytes(b"select order_id, paid \xff\xfe from x")
    out = envelope(lineage(shop, P + "customer_orders", extra=["--predecessor-depth", "2"]))
    assert out["success"] is True
    [record] = [e for e in out["stdout"]["errors"] if e["node_id"] == P + "stg_payments"]
    assert record["type"] == "MiscellaneousError"
    assert record["msg"].startswith("Compiled SQL of stg_payments is not UTF-8 text: 'utf-8' codec")
    nodes = {n["id"] for n in out["stdout"]["lineage"]["nodes"]}
    assert P + "customer_orders.total" in nodes and P + "stg_orders.amount" in nodes


# ---- a catalog that dbt wrote with errors ----------------------------------------------------------

BROKEN_CATALOG = """{% macro duckdb__get_catalog(information_schema, schemas) %}
  {{ return(run_query("select * from no_such_catalog_table")) }}
{% endmacro %}
"""


def test_a_catalog_written_with_errors_is_reported(shop):
    (shop / "macros" / "broken_catalog.sql").write_text(BROKEN_CATALOG)
    (shop / "target" / "catalog.json").unlink()  # lineage generates it (docs generate --no-compile)
    out = envelope(lineage(shop, P + "stg_orders"))
    catalog_path = str(shop / "target" / "catalog.json")
    assert json.loads((shop / "target" / "catalog.json").read_text())["errors"]
    assert out["success"] is True
    [record] = [e for e in out["stdout"]["errors"] if e["node_id"] == catalog_path]
    assert record["type"] == "MiscellaneousError"
    assert f"dbt wrote the catalog {catalog_path} with errors" in record["msg"]
    assert "no_such_catalog_table" in record["msg"]


def test_a_catalog_without_errors_gives_no_record(shop):
    (shop / "target" / "catalog.json").unlink()
    out = envelope(lineage(shop, P + "stg_orders"))
    catalog_path = str(shop / "target" / "catalog.json")
    assert out["success"] is True and not [e for e in out["stdout"]["errors"] if e["node_id"] == catalog_path]
    # stg_orders selects * from raw_orders: its columns come from the catalog dbt just wrote.
    links = {(link["source"], link["target"]) for link in out["stdout"]["lineage"]["links"]}
    assert ("seed.lin_shop.raw_orders.amount", P + "stg_orders.amount") in links


# ---- several runs at once --------------------------------------------------------------------------

def test_concurrent_lineage_runs_on_a_project_without_target(shop):
    shutil.rmtree(shop / "target")
    env = dict(os.environ, DO_NOT_TRACK="1", DBT_SEND_ANONYMOUS_USAGE_STATS="false")
    argv = [sys.executable, "-m", "morvalink", "lineage", P + "customer_orders", *opts(shop),
            "--predecessor-depth", "3"]
    procs = [subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
             for _ in range(4)]
    results = [(p.wait(timeout=600), *p.communicate()) for p in procs]
    outs = []
    for status, stdout, stderr in results:
        assert status == 0 and len(stdout.splitlines()) == 1, stderr
        out = json.loads(stdout)
        assert out["success"] is True, out
        assert not [e for e in out["stdout"]["errors"] if e["type"] == "FileNotFoundError"], out
        outs.append(out)
    assert all(out == outs[0] for out in outs)
    links = {(link["source"], link["target"]) for link in outs[0]["stdout"]["lineage"]["links"]}
    assert ("seed.lin_shop.raw_orders.amount", P + "stg_orders.amount") in links
