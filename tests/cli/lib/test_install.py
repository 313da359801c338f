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


LOCK = Path(__file__).resolve().parents[3] / "requirements" / "lock.txt"


def locked_constraints(tmp_path: Path) -> tuple[Path, dict]:
    """A constraints file holding the locked versions, and the locked pins."""
    pins = dict(line.split("==") for line in LOCK.read_text().splitlines()
                if "==" in line and not line.startswith("#"))
    path = tmp_path / "constraints.txt"
    path.write_text("".join(f"{name}=={v}\n" for name, v in pins.items()))
    return path, pins


def installed_version(python: Path, name: str) -> str:
    return subprocess.run([str(python), "-c", f"from importlib.metadata import version; print(version('{name}'))"],
                          capture_output=True, text=True).stdout.strip()


@pytest.mark.slow
def test_setup_dbt_installs_keeps_and_never_breaks(tmp_path):
    venv.create(tmp_path / "env", with_pip=True)
    python = tmp_path / "env" / "bin" / "python"
    constraints, pins = locked_constraints(tmp_path)
    locked = {"PIP_CONSTRAINT": str(constraints)}

    assert in_env(python, "is_dbt_installed(dialect=D.DUCKDB, version=V.v1_8)") == [False]
    [(err, out)] = in_env(python, "setup_dbt(dialect=D.DUCKDB, version=V.v1_8)", env=locked)
    assert (err, out) == ("", "dbt-duckdb 1.8 has been successfully installed")
    assert dbt_version(python).startswith("1.8.")
    assert dbt_version(python) == pins["dbt-core"]
    # dbt 1.8 on DuckDB gets the adapter line that writes a full catalog, not dbt-duckdb 1.8.x
    assert installed_version(python, "dbt-duckdb") == pins["dbt-duckdb"] == "1.9.6"

    [(err, out)] = in_env(python, "setup_dbt(dialect=D.DUCKDB, version=V.v1_8)", env=locked)
    assert (err, out) == ("", "dbt-duckdb 1.8 is already installed")

    # An installation that cannot succeed (no index reachable) reports the installer's texts and
    # leaves the dbt that was there in place.
    offline = {"PIP_INDEX_URL": "http://127.0.0.1:9/simple", "PIP_RETRIES": "0", "PIP_TIMEOUT": "2",
               "PIP_NO_CACHE_DIR": "1"}
    [(err, out), still] = in_env(python, "setup_dbt(dialect=D.DUCKDB, version=V.v1_7)",
                                 "is_dbt_installed(dialect=D.DUCKDB, version=V.v1_8)", env=offline)
    assert err and "dbt-duckdb~=1.7.0" in err + out
    assert still is True and dbt_version(python).startswith("1.8.")


class FakeInstaller:
    """Stands in for the package installer's child processes: answers `pip list` from a queue of
    listings, `pip freeze` with a fixed text, and records every command line."""

    def __init__(self, listings, freeze="", install=("install out", "install err"), list_status=0):
        self.listings, self.freeze, self.install, self.list_status = list(listings), freeze, install, list_status
        self.calls = []

    def __call__(self, cmd, **kw):
        words = [str(w) for w in cmd]
        self.calls.append(words[words.index("pip") + 1:])
        verb = self.calls[-1][0]
        if verb == "list":
            return subprocess.CompletedProcess(cmd, self.list_status, self.listings.pop(0).encode(), None)
        if verb == "freeze":
            return subprocess.CompletedProcess(cmd, 0, self.freeze, "")
        if verb == "install":
            return subprocess.CompletedProcess(cmd, 1, *self.install)
        return subprocess.CompletedProcess(cmd, 0, "", "")


@pytest.mark.parametrize("listing,dialect,version,expected", [
    ("dbt-bigquery   1.7.4\n", "bigquery", "1.7", True),
    ("dbt-bigquery   1.7.4\n", "bigquery", "1.8", False),
    ("dbt-postgres 1.8.0b1\n", "postgres", "1.8", True),
    ("my-dbt-duckdb-ext 1.3.0\ndbt-duckdb 1.8.2\n", "duckdb", "1.8", False),  # the first matching line wins
    ("dbt-core 1.8.2\n", "duckdb", "1.8", False),
    # From 1.8 on an adapter of a later minor version on dbt-core of the requested one is in place.
    ("dbt-core 1.8.10\ndbt-duckdb 1.9.6\n", "duckdb", "1.8", True),
    ("dbt-duckdb 1.9.6\ndbt-core 1.8.10\n", "duckdb", "1.8", True),
    ("dbt-core 1.9.1\ndbt-duckdb 1.9.6\n", "duckdb", "1.8", False),
    ("dbt-duckdb 1.9.6\n", "duckdb", "1.8", False),
    ("dbt-core 1.8.10\ndbt-duckdb 1.7.5\n", "duckdb", "1.8", False),
    ("dbt-core 1.7.19\ndbt-duckdb 1.8.4\n", "duckdb", "1.7", False),
    # dbt-duckdb 1.8.x beside dbt-core 1.8 is the broken line: it does not count as in place
    ("dbt-core 1.8.10\ndbt-duckdb 1.8.4\n", "duckdb", "1.8", False),
    ("dbt-core 1.8.2\ndbt-postgres 1.8.2\n", "postgres", "1.8", True),
    ("dbt-core 1.7.19\ndbt-duckdb 1.7.5\n", "duckdb", "1.7", True),
])
def test_is_dbt_installed_reads_the_first_matching_listing_line(monkeypatch, listing, dialect, version, expected):
    from morvalink.cli.dbt.dialect import DBTDialect, DBTVersion
    from morvalink.cli.lib.install import is_dbt_installed
    fake = FakeInstaller([listing])
    monkeypatch.setattr(subprocess, "run", fake)
    assert is_dbt_installed(dialect=DBTDialect(dialect), version=DBTVersion(version)) is expected
    assert fake.calls == [["list"]]


def test_failed_listing_counts_as_not_installed(monkeypatch):
    from morvalink.cli.lib.install import is_dbt_installed
    monkeypatch.setattr(subprocess, "run", FakeInstaller(["dbt-duckdb 1.8.2\n"], list_status=1))
    assert is_dbt_installed(dialect="duckdb", version="1.8") is False


def test_setup_dbt_with_the_adapter_in_place_runs_only_the_listing(monkeypatch):
    from morvalink.cli.lib.install import setup_dbt
    fake = FakeInstaller(["dbt-postgres 1.6.3\n"])
    monkeypatch.setattr(subprocess, "run", fake)
    assert setup_dbt(dialect="postgres", version="1.6") == ("", "dbt-postgres 1.6 is already installed")
    assert fake.calls == [["list"]]


# The plain rule asks for the adapter's line of the requested minor version; where that line is
# known to be broken beside dbt-core of that minor, the line known to work is asked for instead.
@pytest.mark.parametrize("dialect, version, requirements", [
    ("duckdb", "1.7", ["dbt-duckdb~=1.7.0", "dbt-core~=1.7.0"]),
    ("duckdb", "1.8", ["dbt-duckdb~=1.9.6", "dbt-core~=1.8.0"]),
    ("postgres", "1.8", ["dbt-postgres~=1.8.0", "dbt-core~=1.8.0"]),
])
def test_setup_dbt_that_fails_returns_the_installers_error_then_output(monkeypatch, dialect, version,
                                                                        requirements):
    from morvalink.cli.lib.install import setup_dbt
    fake = FakeInstaller(["", ""], freeze="dbt-core==1.8.2\nduckdb==1.0.0\n")
    monkeypatch.setattr(subprocess, "run", fake)
    assert setup_dbt(dialect=dialect, version=version) == ("install err", "install out")
    # Nothing is uninstalled when the new adapter is not in place.
    assert [c[0] for c in fake.calls] == ["list", "freeze", "install", "list"]
    assert fake.calls[2][1:] == requirements
