"""Helpers of the warehouse checks' tests (the Postgres fixture project, `pg_built` and
`pg_project`, is the root conftest's)."""
from __future__ import annotations

import os
from pathlib import Path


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
