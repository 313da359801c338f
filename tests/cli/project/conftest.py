"""Fixtures for the project model's tests: hand-written projects (no dbt run) and a dbt 1.4 program."""
from __future__ import annotations

import json
import os
from pathlib import Path

import pytest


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


@pytest.fixture
def dbt14_path(dbt14_bin, monkeypatch):
    """Puts dbt 1.4's `dbt` program (the shared dbt14_bin environment) first on PATH."""
    monkeypatch.setenv("PATH", f"{dbt14_bin}{os.pathsep}{os.environ['PATH']}")
    return dbt14_bin
