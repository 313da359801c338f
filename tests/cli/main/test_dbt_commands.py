"""The parse, compile, docs-generate, get and dbt commands on a DuckDB project."""
import json
import shutil

import pytest

from conftest import envelope, run_cli


def options(root, target, version="1.8"):
    return ["--project-dir", str(root), "--target-dir", str(target), "--dialect", "duckdb", "--version", version]


def cli(*args, cwd=None):
    # dbt finds profiles.yml in the project root; no outside setting of the caller's shell applies.
    return run_cli(*args, cwd=cwd, env={"DBT_SEND_ANONYMOUS_USAGE_STATS": "false", "DO_NOT_TRACK": "1"})


def test_parse_writes_the_manifest(project_copy, tmp_path):
    root = project_copy("proj_shop")
    out = envelope(cli("parse", *options(root, tmp_path / "t")))
    assert list(out) == ["success", "stdout", "stderr"]
    assert out["success"] is True and out["stderr"] == "" and "Running with dbt=1.8" in out["stdout"]
    manifest = json.loads((tmp_path / "t" / "manifest.json").read_text())
    assert "model.shop.orders.v2" in manifest["nodes"]


def test_parse_failure_is_reported_in_the_envelope(project_copy, tmp_path):
    root = project_copy("proj_shop")
    (root / "models" / "broken.sql").write_text("select {% if true %} 1")
    out = envelope(cli("parse", *options(root, tmp_path / "t")))
    assert out["success"] is False and "broken" in out["stderr"] and "Compilation Error" in out["stdout"]


def test_parse_of_a_missing_project_escapes(tmp_path):
    proc = cli("parse", *options(tmp_path / "nowhere", tmp_path / "t"))
    assert proc.returncode == 1 and proc.stdout == ""
    assert "Project path do not exist: " in proc.stderr


def test_compile_one_node(project_copy, tmp_path):
    root = project_copy("proj_shop")
    out = envelope(cli("compile", "model.shop.orders.v2", *options(root, tmp_path / "t"),
                       "--deferral-target-dir", ""))
    assert out["success"] is True, out
    compiled = tmp_path / "t" / "compiled" / "shop" / "models"
    assert [p.name for p in compiled.iterdir()] == ["orders_v2.sql"]
    assert "stg_orders" in (compiled / "orders_v2.sql").read_text()


def test_compile_two_nodes_with_deferral(project_copy, tmp_path):
    root = project_copy("proj_shop")
    state = tmp_path / "state"
    shutil.copytree(root / "target", state)
    out = envelope(cli("compile", "model.shop.customers", *options(root, tmp_path / "t"), "model.shop.stg_orders",
                       "--successor-depth", "1", "--deferral-target-dir", str(state)))
    assert out["success"] is True, out
    compiled = sorted(p.name for p in (tmp_path / "t" / "compiled" / "shop" / "models").glob("*.sql"))
    assert compiled == ["customers.sql", "orders_v1.sql", "orders_v2.sql", "stg_orders.sql"]


def test_compile_needs_a_node_name(tmp_path):
    proc = cli("compile", *options(tmp_path, tmp_path / "t"))
    assert proc.returncode == 2 and proc.stdout == ""


def test_docs_generate_writes_the_catalog_without_compiling(project_copy, tmp_path):
    root = project_copy("proj_shop")
    out = envelope(cli("docs-generate", *options(root, tmp_path / "t")))
    assert "Catalog written" in out["stdout"]
    catalog = json.loads((tmp_path / "t" / "catalog.json").read_text())
    # The built models are in it with their columns, and dbt reported no error writing it.
    assert catalog["errors"] is None, catalog["errors"]
    assert catalog["nodes"]["model.shop.customers"]["columns"]
    assert not (tmp_path / "t" / "compiled").exists()


@pytest.mark.parametrize("words,expected", [
    (["dialect"], {"success": True, "stdout": "duckdb", "stderr": ""}),
    (["version"], {"success": True, "stdout": "1.7", "stderr": ""}),
    (["dialect", "version"], {"success": True, "stdout": "duckdb", "stderr": ""}),
    (["Dialect"], {"success": False, "stdout": "", "stderr": "Unknown key Dialect"}),
    (["--odd"], {"success": False, "stdout": "", "stderr": "Unknown key --odd"}),
])
def test_get(tmp_path, words, expected):
    opts = options(tmp_path, tmp_path / "t", "1.7")
    proc = cli("get", *opts[:4], *words, *opts[4:])
    assert envelope(proc) == expected


def test_get_without_key_escapes(tmp_path):
    proc = cli("get", *options(tmp_path, tmp_path / "t"))
    assert proc.returncode == 1 and proc.stdout == ""


def test_get_help_is_the_commands_own(tmp_path):
    proc = cli("get", "--help")
    assert proc.returncode == 0 and "--project-dir" in proc.stdout


def test_dbt_passes_words_through(project_copy, tmp_path):
    root = project_copy("proj_shop")
    opts = options(root, tmp_path / "t")
    out = envelope(cli("dbt", "ls", *opts[:4], "-s", *opts[4:], "customers"))
    assert out["success"] is True and "shop.customers" in out["stdout"]
    assert not (tmp_path / "t" / "manifest.json").exists()  # nothing reads a listing's: --no-write-json
    out = envelope(cli("dbt", "run", *opts[:4], "-s", *opts[4:], "customers"))
    assert out["success"] is True and "1 of 1 OK created sql table model main.customers" in out["stdout"]
    # A run leaves its results for dbt's later commands, as dbt alone does.
    results = json.loads((tmp_path / "t" / "run_results.json").read_text())["results"]
    assert [(r["unique_id"], r["status"]) for r in results] == [("model.shop.customers", "success")]


def test_dbt_reports_a_failed_run(project_copy, tmp_path):
    root = project_copy("proj_shop")
    (root / "models" / "bad.sql").write_text("select * from nowhere_at_all")
    out = envelope(cli("dbt", "run", "-s", "bad", *options(root, tmp_path / "t")))
    assert out["success"] is False and "nowhere_at_all" in out["stdout"]


def test_dbt_hands_help_to_dbt(tmp_path):
    out = envelope(cli("dbt", "run", "--help", *options(tmp_path, tmp_path / "t")))
    assert out["success"] is True and "Usage: cli run [OPTIONS]" in out["stdout"]


def test_dbt_without_words_prints_the_failure_envelope(tmp_path):
    out = envelope(cli("dbt", *options(tmp_path, tmp_path / "t")))
    assert out["success"] is False and out["stdout"] == "" and out["stderr"]
