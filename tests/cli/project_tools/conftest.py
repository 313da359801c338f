"""Fixtures for the project tools: a built copy of the tools_shop project and projects on it."""
from __future__ import annotations

import pytest


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: runs the package installer or other long real work")


@pytest.fixture
def clean_env(monkeypatch, tmp_path):
    """No profile settings from the environment, and a home without ~/.dbt."""
    for name in ("DBT_PROFILES_DIR", "DBT_TARGET", "DBT_PROFILE"):
        monkeypatch.delenv(name, raising=False)
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    return home


@pytest.fixture
def shop(project_copy, clean_env):
    """A private built copy of tests/fixtures/tools_shop."""
    return project_copy("tools_shop")


@pytest.fixture
def make_project():
    from morvalink.cli.dbt.dialect import DBTDialect, DBTVersion
    from morvalink.cli.project import DBTProject

    def make(root, dialect="duckdb", version="1.8"):
        return DBTProject(str(root), DBTDialect(dialect), DBTVersion(version))
    return make
