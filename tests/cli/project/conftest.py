"""Fixtures for the project model's tests: hand-written projects (no dbt run) and a dbt 1.4 program."""
from __future__ import annotations

import json
import os
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[3]


@pytest.fixture(autouse=True)
def _quiet_dbt(monkeypatch):
    """dbt runs in these tests send no usage data and take no target path from the caller's shell."""
    monkeypatch.setenv("DO_NOT_TRACK", "1")
    monkeypatch.setenv("DBT_SEND_ANONYMOUS_USAGE_STATS", "false")
    monkeypatch.delenv("DBT_TARGET_PATH", raising=False)
    monkeypatch.delenv("DBT_PROFILES_DIR", raising=False)


@pytest.fixture
def write_project(tmp_path):
    """write_project(yml=None, manifest=None, catalog=None, name="p") -> root of a project on disk.

    `yml` is the text of dbt_project.yml (None: no file); `manifest`/`catalog` are written as the
    artifacts of its default target directory."""
    def make(yml: str | None = None, manifest: dict | None = None, catalog: dict | None = None,
             name: str = "p") -> Path:
        root = tmp_path / name
        root.mkdir()
        if yml is not None:
            (root / "dbt_project.yml").write_text(yml)
        if manifest is not None or catalog is not None:
            (root / "target").mkdir()
        if manifest is not None:
            (root / "target" / "manifest.json").write_text(json.dumps(manifest))
        if catalog is not None:
            (root / "target" / "catalog.json").write_text(json.dumps(catalog))
        return root
    return make


def _legacy_dbt_bin() -> Path | None:
    """The bin folder of an environment with dbt-core 1.4 and dbt-duckdb 1.4, if one is set up."""
    candidates = [os.environ.get("MORVALINK_DBT14_BIN"), REPO / ".venv-dbt14" / "bin"]
    for c in candidates:
        if c and (Path(c) / "dbt").exists():
            return Path(c)
    return None


@pytest.fixture
def dbt14_path(monkeypatch):
    """Puts dbt 1.4's `dbt` program first on PATH; skips when no such environment exists."""
    bin_dir = _legacy_dbt_bin()
    if bin_dir is None:
        pytest.skip("no dbt 1.4 environment (set MORVALINK_DBT14_BIN to its bin folder)")
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    return bin_dir
