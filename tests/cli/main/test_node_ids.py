"""Node ids across the commands that take them, through `python -m morvalink` on a real DuckDB
project: an id the manifest does not know, a model whose name holds a space (dbt 1.8 builds it),
and a data test beside a model in one call."""
from __future__ import annotations

import json
import re
import shutil

import pytest

from conftest import built_project, envelope, run_cli, run_dbt
from cli.preview.conftest import cli_env, open_project, project_args

P = "model.shop."
SPACED = P + "daily orders"
BUILT_ON_SPACED = P + "daily_twice"
SPACE_REASON = "its name 'daily orders' holds a space and dbt would read it as two selectors"


@pytest.fixture(scope="session")
def spaced_built(built_root):
    """proj_shop with a model named "daily orders" over customers and a model built on it, built
    and documented once."""
    dest = built_root / "spaced_shop"
    if not dest.exists():
        shutil.copytree(built_project("proj_shop", built_root), dest)
        (dest / "models" / "daily orders.sql").write_text("select customer, total from {{ ref('customers') }}\n")
        (dest / "models" / "daily_twice.sql").write_text(
            "select customer, total * 2 as twice from {{ ref('daily orders') }}\n")
        run_dbt(dest, "run")
        run_dbt(dest, "docs", "generate")
    return dest


@pytest.fixture
def shop(spaced_built, tmp_path):
    dest = tmp_path / "shop"
    shutil.copytree(spaced_built, dest)
    return dest


def run(command, project, *args):
    return run_cli(command, *args, *project_args(project, "duckdb"), env=cli_env(project))


def results(command, project, *args):
    """The command's envelope, which must be a success."""
    out = envelope(run(command, project, *args))
    assert out["success"] is True and out["stderr"] == "", out
    return out["stdout"]


def rows(result):
    """A preview's rows, each as its JSON text."""
    return [json.dumps(row, sort_keys=True) for row in json.loads(result["preview"])]


def only_record(result):
    [record] = result["errors"]
    return record["node_id"], record["type"], record["msg"]


# ---- an id the manifest does not know ------------------------------------------------------------

# The record each command gives the unknown id: its node_id is the id in full; "Node not found: "
# names the id's last part; preview and describe word it in their own terms.
UNKNOWN = [
    ("lineage", [], ("FileNotFoundError", "Node not found: nope")),
    ("lineage", ["--table-only"], ("FileNotFoundError", "Node not found: nope")),
    ("validate", [], ("FileNotFoundError", "Node not found: nope")),
    ("validate", ["--no-recompile"], ("FileNotFoundError", "Node not found: nope")),
    ("preview", [], ("FileNotFoundError", "Could not get compiled sql for model")),
    ("describe", ["--no-update"], ("FileNotFoundError",
                                   "Can't find relation model.shop.nope in manifest after compiling.")),
]


@pytest.mark.parametrize("command,extra,expected", UNKNOWN)
def test_an_unknown_id_gets_its_record_and_the_others_go_on(shop, command, extra, expected):
    out = results(command, shop, P + "nope", P + "customers", *extra)
    if command == "lineage":
        assert [(e["node_id"], e["type"], e["msg"]) for e in out["errors"]] == [(P + "nope", *expected)]
        assert P + "customers" in {n["id"] for n in out["table_lineage"]["nodes"]}
        return
    nope, customers = out
    assert only_record(nope) == (P + "nope", *expected)
    assert customers["errors"] == []


@pytest.mark.parametrize("command", ["lineage", "validate"])
def test_an_unknown_versioned_id_is_named_by_its_last_part(shop, command):
    out = results(command, shop, P + "orders.v3")
    records = out["errors"] if command == "lineage" else out[0]["errors"]
    assert [(e["node_id"], e["msg"]) for e in records] == [(P + "orders.v3", "Node not found: v3")]


# ---- a model whose name holds a space ------------------------------------------------------------

def column_edges(result):
    return {(l["source"], l["target"], tuple(sorted(l["ntype"]))) for l in result["lineage"]["links"]}


def test_lineage_of_a_model_named_with_a_space(shop):
    """The model's own columns and edges, and those of the model built on it (its SQL reads
    "shop"."main"."daily orders"), from either end, with node ids."""
    full = results("lineage", shop, SPACED)
    assert full["errors"] == []
    assert column_edges(full) == {
        (P + "customers.customer", SPACED + ".customer", ("as_is",)),
        (P + "customers.total", SPACED + ".total", ("as_is",)),
        (SPACED + ".customer", BUILT_ON_SPACED + ".customer", ("as_is",)),
        (SPACED + ".total", BUILT_ON_SPACED + ".twice", ("transform",))}
    assert {n["id"] for n in full["lineage"]["nodes"]} >= {
        SPACED + ".customer", SPACED + ".total", BUILT_ON_SPACED + ".customer", BUILT_ON_SPACED + ".twice"}
    table = results("lineage", shop, SPACED, "--table-only")
    assert table["errors"] == []
    assert {(l["source"], l["target"]) for l in table["table_lineage"]["links"]} == {
        (P + "customers", SPACED), (SPACED, BUILT_ON_SPACED)}
    assert table["original_file_paths"][SPACED] == "models/daily orders.sql"
    assert full["table_lineage"] == table["table_lineage"]
    upstream = results("lineage", shop, BUILT_ON_SPACED, "--predecessor-depth", "2")
    assert upstream["errors"] == []
    assert column_edges(upstream) == column_edges(full)


def test_lineage_in_a_duckdb_file_named_with_a_hyphen(shop):
    """Every relation's name then holds a hyphen ("my-shop"."main"."customers"): the lineage is the
    one the project has in a file of a plain name."""
    def lineage():
        out = results("lineage", shop, SPACED, "--predecessor-depth", "3")
        return (column_edges(out), {n["id"] for n in out["lineage"]["nodes"]},
                {(l["source"], l["target"]) for l in out["table_lineage"]["links"]}, out["errors"])
    plain = lineage()
    assert len(plain[0]) > 4  # stg_orders and customers too
    profiles = shop / "profiles.yml"
    profiles.write_text(profiles.read_text().replace("path: shop.duckdb", "path: my-shop.duckdb"))
    for step in (("seed",), ("run",), ("docs", "generate")):
        run_dbt(shop, *step)
    manifest = json.loads((shop / "target" / "manifest.json").read_text())
    assert manifest["nodes"][P + "customers"]["relation_name"] == '"my-shop"."main"."customers"'
    assert lineage() == plain


def test_validate_of_a_model_built_on_a_model_named_with_a_space(shop):
    """The full validation prepares the model's SQL as the lineage does: no record."""
    [built_on] = results("validate", shop, BUILT_ON_SPACED, "--no-only-check-database", "--no-recompile")
    assert built_on["errors"] == []


def test_describe_of_a_model_named_with_a_space(shop):
    spaced, customers = results("describe", shop, SPACED, P + "customers")
    assert spaced == {"errors": [], "column_dict": [{"name": "customer", "type": "VARCHAR"},
                                                    {"name": "total", "type": "HUGEINT"}]}
    assert customers["errors"] == []
    catalog = json.loads((shop / "target" / "catalog.json").read_text())
    assert list(catalog["nodes"][SPACED]["columns"]) == ["customer", "total"]


NOT_COMPILED = ("FileNotFoundError", "Compiled SQL not found for daily orders; it was not compiled: " + SPACE_REASON)
REFUSED = ("MiscellaneousError", "Refusing to compile daily orders: " + SPACE_REASON)
NO_SQL = ("FileNotFoundError", "Could not get compiled sql for model")


# (command, its options, whether the compiled file is there, the record of the spaced model or
# None for its result). A recompile needs dbt to select the model; a missing compiled file needs a
# compile of it; a compiled file read as it is needs neither.
@pytest.mark.parametrize("command,extra,compiled,expected", [
    ("validate", ["--no-recompile"], True, None),
    ("preview", ["--no-recompile"], True, None),
    ("validate", ["--no-only-check-database", "--no-recompile"], True, None),
    ("validate", [], True, REFUSED),
    ("preview", [], True, NO_SQL),
    ("validate", ["--no-recompile"], False, NOT_COMPILED),
    ("preview", ["--no-recompile"], False, NO_SQL),
    ("validate", [], False, REFUSED),
])
def test_validate_and_preview_of_a_model_named_with_a_space(shop, command, extra, compiled, expected):
    if not compiled:
        (shop / "target" / "compiled" / "shop" / "models" / "daily orders.sql").unlink()
    spaced, customers = results(command, shop, SPACED, P + "customers", *extra)
    if expected is None:
        assert spaced["errors"] == []
        if command == "preview":  # the same rows, in an order neither table defines
            assert sorted(rows(spaced)) == sorted(rows(customers))
    else:
        assert only_record(spaced) == (SPACED, *expected)
    assert customers["errors"] == []
    assert not list((shop / "macros").glob("*morvalink*"))


def test_lineage_of_a_model_named_with_a_space_without_compiled_sql(shop):
    (shop / "target" / "compiled" / "shop" / "models" / "daily orders.sql").unlink()
    out = results("lineage", shop, SPACED, P + "customers", "--successor-depth", "0")
    assert [(e["node_id"], e["type"], e["msg"]) for e in out["errors"]] == [(SPACED, *NOT_COMPILED)]
    assert any(l["target"].startswith(P + "customers.") for l in out["lineage"]["links"])


def test_the_project_reads_but_never_compiles_a_model_named_with_a_space(shop):
    proj = open_project(shop, "duckdb")
    errors = []
    assert proj.get_compiled_sql(SPACED, errors=errors).startswith("select customer, total from")
    (shop / "target" / "compiled" / "shop" / "models" / "daily orders.sql").unlink()
    assert proj.get_compiled_sql(SPACED, errors=errors) is None
    assert [(e.node_id, str(e.type), e.msg) for e in errors] == [(SPACED, *NOT_COMPILED)]


def test_compile_keeps_the_usage_error_for_a_name_holding_a_space(shop, tmp_path):
    target = tmp_path / "fresh_target"
    proc = run_cli("compile", SPACED, "--project-dir", shop, "--target-dir", target, "--dialect", "duckdb",
                   "--version", "1.8", env=cli_env(shop))
    assert proc.returncode == 2 and proc.stdout == "", proc.stderr
    assert SPACE_REASON in " ".join(re.sub("[\u2500-\u257f]", " ", proc.stderr).split())
    assert not target.exists()  # nothing ran


# ---- a data test beside a model ------------------------------------------------------------------

def data_test_id(project):
    manifest = json.loads((project / "target" / "manifest.json").read_text())
    [test] = [i for i, n in manifest["nodes"].items() if n["resource_type"] == "test"]
    return test


@pytest.mark.parametrize("command,extra", [
    ("validate", []), ("validate", ["--no-recompile"]), ("preview", []), ("preview", ["--no-recompile"]),
])
def test_a_data_test_in_one_call_with_a_model(shop, command, extra):
    """The path the manifest gives a generic test's SQL is the folder dbt writes it into: the test
    gets its record and the model its result."""
    test = data_test_id(shop)
    customers, checked = results(command, shop, P + "customers", test, *extra)
    assert customers["errors"] == []
    if command == "preview":
        assert json.loads(customers["preview"])
        assert only_record(checked) == (test, *NO_SQL)
    else:
        node, kind, msg = only_record(checked)
        assert (node, kind) == (test, "MiscellaneousError")
        assert msg.startswith(f"Compiled SQL of {test.rsplit('.', 1)[1]} cannot be read: [Errno 21] Is a directory")


@pytest.mark.parametrize("extra", [[], ["--table-only"]])
def test_lineage_names_a_data_test_it_does_not_cover(shop, extra):
    test = data_test_id(shop)
    out = results("lineage", shop, test, P + "customers", *extra)
    assert [(e["node_id"], e["type"], e["msg"]) for e in out["errors"]] == [
        (test, "MiscellaneousError",
         "No lineage for not_null_customers_customer: it is a test, not a model, analysis, snapshot, seed or source")]
    assert P + "customers" in {n["id"] for n in out["table_lineage"]["nodes"]}
