"""Two copies of one small dbt project on DuckDB, as slim CI sees them: the main branch, built, with
its artifacts, and a pull-request copy beside it; both use the one DuckDB file next to them."""
from __future__ import annotations

import shutil
from pathlib import Path

import pytest

from conftest import FIXTURES, run_dbt

_MAIN: dict[str, Path] = {}


def build_main(root: Path) -> Path:
    """tests/fixtures/slim_shop copied to ROOT/main and built there with `dbt build` (seeds, models
    and tests in the schema "main" of ROOT/warehouse.duckdb); returns ROOT."""
    main = root / "main"
    shutil.copytree(FIXTURES / "slim_shop", main)
    run_dbt(main, "build")
    return root


def copies(built: Path, dest: Path) -> tuple[Path, Path]:
    """A private copy of a built main (with the DuckDB file) and a pull-request copy of it without
    target directory; returns (main, pr)."""
    shutil.copytree(built, dest)
    shutil.copytree(dest / "main", dest / "pr", ignore=shutil.ignore_patterns("target", "logs"))
    return dest / "main", dest / "pr"


@pytest.fixture(scope="session")
def built_slim(tmp_path_factory) -> Path:
    return build_main(tmp_path_factory.mktemp("slim18"))


@pytest.fixture(scope="session")
def built_slim14(tmp_path_factory, dbt14_bin) -> Path:
    """build_main's layout built by dbt 1.4 (the child-process road)."""
    import os
    import subprocess
    root = tmp_path_factory.mktemp("slim14")
    main = root / "main"
    shutil.copytree(FIXTURES / "slim_shop", main)
    schema_yml = main / "models" / "schema.yml"
    schema_yml.write_text(schema_yml.read_text().replace("data_tests:", "tests:"))   # dbt 1.4's word
    env = dict(os.environ, DBT_SEND_ANONYMOUS_USAGE_STATS="false", PATH=f"{dbt14_bin}:{os.environ['PATH']}")
    env.pop("DBT_PROFILES_DIR", None)
    proc = subprocess.run([str(dbt14_bin / "dbt"), "build"], cwd=main, env=env, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return root


@pytest.fixture
def slim(built_slim, tmp_path, monkeypatch):
    """(main, pr): the two copies, private to the test."""
    monkeypatch.delenv("DBT_PROFILES_DIR", raising=False)
    return copies(built_slim, tmp_path / "w")


CHANGED_CUSTOMER_ORDERS = """\
select c.customer_id, c.name, count(o.order_id) as orders, sum(o.amount) as total,
       max(o.amount) as biggest
from {{ ref('stg_customers') }} as c
left join {{ ref('stg_orders') }} as o on o.customer_id = c.customer_id
group by c.customer_id, c.name
"""

FAILING_CUSTOMER_ORDERS = """\
select c.customer_id, c.no_such_column
from {{ ref('stg_customers') }} as c
"""


def slim_ci_args(main: Path, pr: Path, pr_id: str = "pr_1", version: str = "1.8", *extra: str) -> list[str]:
    return ["slim-ci", "--project-dir", pr, "--target-dir", pr / "target", "--artifacts-dir-main",
            main / "target", "--dialect", "duckdb", "--version", version, "--pr-id", pr_id, *extra]


# ---- `ci` and `refresh` as a CI job runs them ----------------------------------------------------

def zip_dir(directory: Path) -> bytes:
    """An archive of everything under `directory`, as `refresh` uploads a target directory."""
    import io
    import zipfile
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as zf:
        for path in sorted(directory.rglob("*")):
            if path.is_file():
                zf.write(path, path.relative_to(directory).as_posix())
    return buf.getvalue()


def ci_job_env(github, cloud, project: Path, work: Path, **extra) -> dict:
    """The environment of a `ci` job on `project` whose pull request is the GitHub stand-in's: the
    event file in `work`, the stand-ins for GitHub and the cloud, no waits, DuckDB on dbt 1.8."""
    import json
    work.mkdir(parents=True, exist_ok=True)
    event = work.parent / f"{work.name}-event.json"
    event.write_text(json.dumps(github.event_payload()), encoding="utf-8")
    env = {"MORVALINK_CLOUD_API_URL": cloud.url, "GITHUB_API_URL": github.api_url,
           "GITHUB_EVENT_PATH": str(event), "DBT_ROOT_PATH": str(project), "DBT_TARGET_PATH": "",
           "DBT_VERSION": "1.8", "DIALECT": "duckdb", "MORVALINK_VARS": "{}",
           "MORVALINK_BREAKING_CHANGES_WAIT": "0", "MORVALINK_COST_OPTIMIZATION_WAIT": "0",
           "MORVALINK_GITHUB_REQUEST_INTERVAL": "0"}
    env.update(extra)
    return env


# Variables of the test runner's own environment that a CI job does not set.
CI_JOB_DROPS = ("ARTIFACTS_PATH", "MORVALINK_ARTIFACTS_DIR_LAST_RUN", "MORVALINK_DELETE_CI_SCHEMA",
                "MORVALINK_GITHUB_TOKEN", "MORVALINK_CLOUD_TOKEN", "DBT_PROFILES_DIR")


# ---- a project on PostgreSQL ---------------------------------------------------------------------

@pytest.fixture(scope="session")
def ci_pg_cluster(pg_cluster):
    """The session's private PostgreSQL cluster."""
    return pg_cluster


@pytest.fixture(scope="session")
def built_pg_main(ci_pg_cluster, tmp_path_factory) -> Path:
    """A one-model project on the cluster (the main branch builds into a schema of its own),
    parsed: its target directory holds the main branch's manifest."""
    import uuid
    main = tmp_path_factory.mktemp("pgci") / "main"
    (main / "models").mkdir(parents=True)
    (main / "dbt_project.yml").write_text('name: pg_ci\nversion: "1.0"\nconfig-version: 2\nprofile: pg_ci\n'
                                          "models:\n  pg_ci:\n    +materialized: table\n")
    (main / "profiles.yml").write_text(ci_pg_cluster.profile("pg_ci", "main_" + uuid.uuid4().hex[:8], threads=1))
    (main / "models" / "base.sql").write_text("select 1 as id\n")
    run_dbt(main, "parse")
    return main


@pytest.fixture
def pg_pr(built_pg_main, tmp_path, monkeypatch) -> tuple[Path, Path]:
    """(main artifacts directory, pull-request copy): the copy without target directory."""
    monkeypatch.delenv("DBT_PROFILES_DIR", raising=False)
    pr = tmp_path / "pr"
    shutil.copytree(built_pg_main, pr, ignore=shutil.ignore_patterns("target", "logs"))
    return built_pg_main / "target", pr


def pg_rows(cluster, sql: str, *params) -> list:
    """The rows of one query on the cluster's database, from a connection of the test's own."""
    import contextlib
    import psycopg2
    with contextlib.closing(psycopg2.connect(host=cluster.host, port=cluster.port, user=cluster.user,
                                             dbname=cluster.database)) as con:
        with con.cursor() as cur:
            cur.execute(sql, params)
            return cur.fetchall()


def pg_schemas(cluster, like: str) -> list[str]:
    return [r[0] for r in pg_rows(cluster, "select schema_name from information_schema.schemata "
                                           "where schema_name like %s", like)]
