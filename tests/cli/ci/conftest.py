"""Two copies of one small dbt project on DuckDB, as slim CI sees them: the main branch, built, with
its artifacts, and a pull-request copy beside it; both use the one DuckDB file next to them."""
from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import DBT, FIXTURES

_MAIN: dict[str, Path] = {}


def build_main(root: Path, dbt: str) -> Path:
    """tests/fixtures/slim_shop copied to ROOT/main and built there with `dbt build` (seeds, models
    and tests in the schema "main" of ROOT/warehouse.duckdb); returns ROOT."""
    main = root / "main"
    shutil.copytree(FIXTURES / "slim_shop", main)
    env = dict(os.environ, DBT_SEND_ANONYMOUS_USAGE_STATS="false")
    env.pop("DBT_PROFILES_DIR", None)
    proc = subprocess.run([dbt, "build"], cwd=main, env=env, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return root


def copies(built: Path, dest: Path) -> tuple[Path, Path]:
    """A private copy of a built main (with the DuckDB file) and a pull-request copy of it without
    target directory; returns (main, pr)."""
    shutil.copytree(built, dest)
    shutil.copytree(dest / "main", dest / "pr", ignore=shutil.ignore_patterns("target", "logs"))
    return dest / "main", dest / "pr"


@pytest.fixture(scope="session")
def built_slim(tmp_path_factory) -> Path:
    return build_main(tmp_path_factory.mktemp("slim18"), DBT)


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
