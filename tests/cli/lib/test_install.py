"""Adapter installation, for real, in a throwaway virtual environment."""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import venv
from pathlib import Path

import pytest

import morvalink

def in_env(python: Path, *calls: str, env: dict | None = None) -> list:
    """Runs setup_dbt / is_dbt_installed in the environment of `python`; returns their results.
    The child sees our package alone (a copy of it beside the environment), never the packages of
    the environment that runs the tests."""
    pkg = python.parent.parent.parent / "pkg"
    if not pkg.exists():
        shutil.copytree(Path(morvalink.__file__).resolve().parent, pkg / "morvalink")
    code = ("import json, sys\n"
            "from morvalink.cli.lib.install import setup_dbt, is_dbt_installed\n"
            "from morvalink.cli.dbt.dialect import DBTDialect as D, DBTVersion as V\n"
            f"print(json.dumps([{', '.join(calls)}]))\n")
    full = dict(os.environ, PYTHONPATH=str(pkg), PIP_DISABLE_PIP_VERSION_CHECK="1", **(env or {}))
    full.pop("VIRTUAL_ENV", None)
    proc = subprocess.run([str(python), "-c", code], capture_output=True, text=True, env=full)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


def dbt_version(python: Path) -> str:
    return subprocess.run([str(python), "-c", "from importlib.metadata import version; print(version('dbt-core'))"],
                          capture_output=True, text=True).stdout.strip()


@pytest.mark.slow
def test_setup_dbt_installs_keeps_and_never_breaks(tmp_path):
    venv.create(tmp_path / "env", with_pip=True)
    python = tmp_path / "env" / "bin" / "python"

    assert in_env(python, "is_dbt_installed(dialect=D.DUCKDB, version=V.v1_8)") == [False]
    [(err, out)] = in_env(python, "setup_dbt(dialect=D.DUCKDB, version=V.v1_8)")
    assert (err, out) == ("", "dbt-duckdb 1.8 has been successfully installed")
    assert dbt_version(python).startswith("1.8.")

    [(err, out)] = in_env(python, "setup_dbt(dialect=D.DUCKDB, version=V.v1_8)")
    assert (err, out) == ("", "dbt-duckdb 1.8 is already installed")

    # An installation that cannot succeed (no index reachable) reports the installer's texts and
    # leaves the dbt that was there in place.
    offline = {"PIP_INDEX_URL": "http://127.0.0.1:9/simple", "PIP_RETRIES": "0", "PIP_TIMEOUT": "2",
               "PIP_NO_CACHE_DIR": "1"}
    [(err, out), still] = in_env(python, "setup_dbt(dialect=D.DUCKDB, version=V.v1_7)",
                                 "is_dbt_installed(dialect=D.DUCKDB, version=V.v1_8)", env=offline)
    assert err and "dbt-duckdb~=1.7.0" in err + out
    assert still is True and dbt_version(python).startswith("1.8.")
