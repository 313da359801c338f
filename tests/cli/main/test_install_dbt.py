"""The install-dbt command."""
from __future__ import annotations

import os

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


# A stand-in for the package installer, loaded into the command's process at start-up: every
# installer run answers from the mode below instead of running pip.
STAND_IN = '''
import os, subprocess
_mode = os.environ["STAND_IN_INSTALLER"]
def run(cmd, **kw):
    verb = [str(w) for w in cmd][[str(w) for w in cmd].index("pip") + 1]
    if _mode == "unstartable":
        raise FileNotFoundError(2, "No such file or directory", "pip")
    if verb == "list":
        return subprocess.CompletedProcess(cmd, 0, b"dbt-core 1.8.2\\n", None)
    if verb == "install":
        return subprocess.CompletedProcess(cmd, 1, "install out", "ERROR: no matching distribution")
    return subprocess.CompletedProcess(cmd, 0, "", "")
subprocess.run = run
'''


@pytest.mark.parametrize("mode,expected", [
    ("rejected", {"success": False, "stderr": "ERROR: no matching distribution", "stdout": "install out"}),
    ("unstartable", {"success": False, "stdout": "",
                     "stderr": "[Errno 2] No such file or directory: 'pip'"}),
])
def test_installation_that_fails(tmp_path, mode, expected):
    (tmp_path / "sitecustomize.py").write_text(STAND_IN)
    path = os.pathsep.join([str(tmp_path), os.environ.get("PYTHONPATH", "")])
    env = envelope(run_cli("install-dbt", "--dialect", "duckdb", "--version", "1.7",
                           env={"PYTHONPATH": path, "STAND_IN_INSTALLER": mode}))
    assert env == expected and list(env) == list(expected)
