"""The install-dbt command."""
from __future__ import annotations

import pytest

from conftest import envelope, run_cli


def test_already_installed_adapter():
    # No index: should the check ever miss, nothing could be installed into this environment.
    env = envelope(run_cli("install-dbt", "--dialect", "duckdb", "--version", "1.8",
                           env={"PIP_NO_INDEX": "1"}))
    assert list(env) == ["success", "stderr", "stdout"]
    assert env == {"success": True, "stderr": "", "stdout": "dbt-duckdb 1.8 is already installed"}


@pytest.mark.parametrize("args", [["--dialect", "DuckDB", "--version", "1.8"],
                                  ["--dialect", "duckdb", "--version", "1.9"],
                                  ["--dialect", "duckdb"]])
def test_usage_errors(args):
    proc = run_cli("install-dbt", *args)
    assert proc.returncode == 2 and proc.stdout == ""
