"""The application as a whole: the version flag, usage errors, JSON output and exit statuses."""
import json

import pytest

from conftest import VERSION_LINE, envelope, run_cli


def project_options(root, dialect="duckdb", version="1.8"):
    return ["--project-dir", str(root), "--target-dir", str(root / "t"), "--dialect", dialect,
            "--version", version]


@pytest.mark.parametrize("args", [
    ["--version", "lineage"],
    ["--version", "parse", "--project-dir", "nowhere"],
    ["--version", "get", "dialect"],
    ["--version", "dbt", "--help"],
])
def test_version_flag_before_a_command_runs_no_command(args):
    proc = run_cli(*args)
    assert (proc.returncode, proc.stdout) == (0, VERSION_LINE)


@pytest.mark.parametrize("args", [
    ["parse", "--project-dir", "p", "--target-dir", "t", "--dialect", "duckdb"],
    ["parse", "--project-dir", "p", "--target-dir", "t", "--dialect", "BigQuery", "--version", "1.8"],
    ["parse", "--project-dir", "p", "--target-dir", "t", "--dialect", "duckdb", "--version", "1.9"],
    ["lineage", "--project-dir", "p", "--target-dir", "t", "--dialect", "duckdb", "--version", "1.8"],
    ["lineage", "m", "--predecessor-depth", "one", "--project-dir", "p", "--target-dir", "t",
     "--dialect", "duckdb", "--version", "1.8"],
    ["dbt", "--version", "1.8"],
])
def test_usage_errors_print_nothing_on_stdout(args):
    proc = run_cli(*args)
    assert proc.returncode == 2 and proc.stdout == "" and "Usage:" in proc.stderr


def test_envelope_is_one_line_with_non_ascii_escaped(tmp_path):
    key = "Zürich\n日本 😀"
    proc = run_cli("get", *project_options(tmp_path), key)
    assert proc.stdout.count("\n") == 1 and proc.stdout.isascii()
    assert "Z\\u00fcrich\\n\\u65e5\\u672c \\ud83d\\ude00" in proc.stdout
    assert envelope(proc) == {"success": False, "stdout": "", "stderr": "Unknown key " + key}


def test_failure_envelope_ends_normally_but_an_error_before_it_ends_with_status_1(tmp_path):
    # The dbt run itself fails (no dbt command given): the handler prints the failure envelope.
    caught = run_cli("dbt", *project_options(tmp_path))
    out = envelope(caught)
    assert list(out) == ["success", "stdout", "stderr"] and out["success"] is False and out["stdout"] == ""
    # The project cannot be built: nothing is printed and the run ends with status 1.
    escaped = run_cli("dbt", "run", *project_options(tmp_path / "missing"))
    assert escaped.returncode == 1 and escaped.stdout == ""
    assert "Traceback" in escaped.stderr


def test_help_of_the_application_lists_the_commands():
    proc = run_cli("--help")
    assert proc.returncode == 0
    for word in ("lineage", "parse", "compile", "docs-generate", "get", "dbt", "install-dbt"):
        assert word in proc.stdout
