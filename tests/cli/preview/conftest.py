"""Fixtures of the warehouse checks: the Postgres fixture project built once in the session's
private PostgreSQL cluster, and DuckDB projects copied per test."""
from __future__ import annotations

import os
import shutil
import uuid
from pathlib import Path

import pytest

from conftest import FIXTURES, run_dbt


@pytest.fixture(scope="session")
def pg_built(pg_cluster, tmp_path_factory) -> Path:
    """tests/fixtures/pg_shop seeded, run and documented in its own schema of the cluster."""
    dest = tmp_path_factory.mktemp("pg") / "pg_shop"
    shutil.copytree(FIXTURES / "pg_shop", dest)
    (dest / "profiles.yml").write_text(pg_cluster.profile("pgshop", "s_" + uuid.uuid4().hex[:10]))
    for step in (("seed",), ("run",), ("docs", "generate")):
        run_dbt(dest, *step)
    return dest


@pytest.fixture
def pg_project(pg_built, tmp_path) -> Path:
    """A private copy of the built Postgres project (same schema: the checks only read it)."""
    dest = tmp_path / "pg_shop"
    shutil.copytree(pg_built, dest)
    return dest


def project_args(project: Path, dialect: str, version: str = "1.8") -> list[str]:
    return ["--project-dir", str(project), "--target-dir", str(project / "target"),
            "--dialect", dialect, "--version", version]


def cli_env(project: Path, **extra: str) -> dict:
    return {"DBT_PROFILES_DIR": str(project), **extra}


def open_project(project: Path, dialect: str = "postgres", **kw):
    """The project model of `project`, built in this process."""
    from morvalink.cli.dbt.dialect import DBTDialect, DBTVersion
    from morvalink.cli.project import DBTProject
    os.environ["DBT_PROFILES_DIR"] = str(project)
    return DBTProject(dbt_root_path=str(project), target_path=str(project / "target"),
                      dialect=DBTDialect(dialect), version=DBTVersion("1.8"), **kw)
