"""Shared fixtures: the command line as a subprocess, and built copies of dbt projects on DuckDB."""
from __future__ import annotations

import fcntl
import importlib.metadata
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
FIXTURES = ROOT / "tests" / "fixtures"
EXAMPLES = ROOT / "examples"
DBT = str(Path(sys.executable).with_name("dbt"))
# What `--version` prints: the version the build took from pyproject.toml.
VERSION_LINE = f"Morvalink CLI Version: {importlib.metadata.version('morvalink')}\n"


def run_cli(*args: str, cwd: str | os.PathLike | None = None, env: dict | None = None,
            timeout: float = 600, python: str = sys.executable) -> subprocess.CompletedProcess:
    """Runs `python -m morvalink ARGS` (on `python`) and returns the finished process (text output)."""
    full_env = dict(os.environ)
    full_env.setdefault("DO_NOT_TRACK", "1")
    full_env.setdefault("DBT_SEND_ANONYMOUS_USAGE_STATS", "false")
    if env:
        full_env.update(env)
    return subprocess.run([python, "-m", "morvalink", *map(str, args)], cwd=cwd,
                          env=full_env, capture_output=True, text=True, timeout=timeout)


# A command prefix that holds the process to the permission bits of files and folders: root loses
# the capabilities that let it write, read, chmod and chown regardless of them; others need none.
AS_PLAIN_USER = (["setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner,-chown"]
                 if os.geteuid() == 0 else [])


def envelope(proc: subprocess.CompletedProcess) -> dict:
    """The one JSON line a command printed; fails with the process's output otherwise."""
    lines = proc.stdout.splitlines()
    assert proc.returncode == 0 and len(lines) == 1, (proc.returncode, proc.stdout, proc.stderr)
    return json.loads(lines[0])


def dbt_env(project_dir: Path) -> dict:
    """The environment of a dbt program run on `project_dir`: its profiles.yml there, no usage events."""
    return dict(os.environ, DBT_SEND_ANONYMOUS_USAGE_STATS="false", DO_NOT_TRACK="1",
                DBT_PROFILES_DIR=str(project_dir))


def run_dbt(project_dir: Path, *args: str, dbt: str = DBT) -> subprocess.CompletedProcess:
    """Runs the real dbt program of this environment (or `dbt`) inside `project_dir`; it must succeed."""
    proc = subprocess.run([dbt, *args], cwd=project_dir, env=dbt_env(project_dir), capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc


def run_python_in_c_locale(code: str, *args) -> subprocess.CompletedProcess:
    """Runs `python -c CODE ARGS` with the C locale, UTF-8 mode and locale coercion off, so the
    interpreter's default text encoding is ASCII; returns the finished process (text output)."""
    env = dict(os.environ, LC_ALL="C", LANG="C", PYTHONUTF8="0", PYTHONCOERCECLOCALE="0")
    return subprocess.run([sys.executable, "-X", "utf8=0", "-c", code, *map(str, args)], env=env,
                          capture_output=True, text=True)


def duckdb_schemas(db: Path) -> set[str]:
    """The names of the schemas in the DuckDB file `db`, read without writing to it."""
    import duckdb
    with duckdb.connect(str(db), read_only=True) as con:
        return {r[0] for r in con.execute("select schema_name from information_schema.schemata").fetchall()}


# Tests never reach the outside services: shipping is off and analytics point at a closed local port
# unless a test sets its own stand-in.
os.environ.setdefault("MORVALINK_LOG_TOKEN", "")
os.environ.setdefault("MORVALINK_ANALYTICS_HOST", "http://127.0.0.1:9")
os.environ.setdefault("DO_NOT_TRACK", "1")
os.environ.setdefault("DBT_SEND_ANONYMOUS_USAGE_STATS", "false")


@pytest.fixture(autouse=True)
def _environment_restored():
    """Whatever a test sets in os.environ ends with the test: the commands that later tests start
    inherit this process's environment (a stray DBT_PROFILES_DIR sends their dbt elsewhere)."""
    saved = dict(os.environ)
    yield
    if dict(os.environ) != saved:
        os.environ.clear()
        os.environ.update(saved)


_BUILT: dict[str, Path] = {}


def built_project(name: str, tmp_root: Path, steps=(("seed",), ("run",), ("docs", "generate"))) -> Path:
    """A dbt project from tests/fixtures/NAME or examples/NAME, built once per test session
    (dbt seed, run, docs generate on its own DuckDB file); returns the built folder."""
    if name not in _BUILT:
        src = FIXTURES / name if (FIXTURES / name).is_dir() else EXAMPLES / name
        dest = tmp_root / name
        shutil.copytree(src, dest, ignore=shutil.ignore_patterns("target", "logs", "*.duckdb", "dbt_packages"))
        for step in steps:
            run_dbt(dest, *step)
        _BUILT[name] = dest
    return _BUILT[name]


@pytest.fixture(scope="session")
def built_root(tmp_path_factory) -> Path:
    return tmp_path_factory.mktemp("built")


@pytest.fixture
def project_copy(built_root, tmp_path):
    """project_copy(name) -> a private copy of a built project (artifacts and database included)."""
    def make(name: str, **kw) -> Path:
        src = built_project(name, built_root, **kw)
        dest = tmp_path / name
        shutil.copytree(src, dest)
        return dest
    return make


@pytest.fixture(scope="session")
def pg_cluster():
    """A private PostgreSQL cluster for the session (tests/pg_cluster.py)."""
    from pg_cluster import PgCluster
    cluster = PgCluster().start()
    yield cluster
    cluster.stop()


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


GENERATED_MODELS = 200


@pytest.fixture(scope="session")
def generated_project(tmp_path_factory) -> Path:
    """A synthetic project of a few hundred models (bench/gen_project.py), built with dbt once for
    the whole session (the first of the parallel workers builds it, the others wait for it), then
    three compiled models changed so a lineage run has records of both steps: one that does not
    parse, one that reads a column its relation lacks, and one whose compiled SQL is empty. Tests
    only read it."""
    sys.path.insert(0, str(ROOT / "bench"))
    import gen_project
    shared = tmp_path_factory.getbasetemp()
    if os.environ.get("PYTEST_XDIST_WORKER"):
        shared = shared.parent
    with open(shared / "generated.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        root, built = gen_project.ensure_project(GENERATED_MODELS, shared / "generated",
                                                 log=lambda *_: None)
        if built is not None:
            compiled = root / "target" / "compiled" / gen_project.PROJECT / "models" / "layer_02"
            files = sorted(compiled.glob("*.sql"))
            files[0].write_text("select from where (")
            files[1].write_text('select id, not_a_column from "warehouse"."main"."stg_seed_orders"')
            files[2].write_text("")
    return root


DBT14_VENV = ROOT / ".venv-dbt14"
VENV311 = ROOT / ".venv311"


@pytest.fixture(scope="session")
def dbt14_bin() -> Path:
    """The folder holding the `dbt` program of dbt 1.4 (ROOT/.venv-dbt14/bin, made by `make dbt14`)."""
    bin_dir = DBT14_VENV / "bin"
    if not (bin_dir / "dbt").is_file():
        pytest.fail(f"dbt 1.4 environment missing: no {bin_dir / 'dbt'}; run `make dbt14`", pytrace=False)
    if not list(DBT14_VENV.glob("lib/python*/site-packages/dbt_core-1.4.*.dist-info")):
        pytest.fail(f"{DBT14_VENV} does not hold dbt-core 1.4; run `make dbt14`", pytrace=False)
    return bin_dir


def python311() -> str:
    """CPython 3.11 with the package built from this tree (ROOT/.venv311, made by `make py311`),
    for the tests of the pools and forks that run on both interpreters."""
    python = VENV311 / "bin" / "python"
    if not python.is_file():
        pytest.fail(f"CPython 3.11 environment missing: no {python}; run `make py311`", pytrace=False)
    built = list(VENV311.glob("lib/python3.11/site-packages/morvalink/__init__*.so"))
    ours = Path(importlib.util.find_spec("morvalink").origin)
    if not built or built[0].stat().st_mtime < ours.stat().st_mtime:
        pytest.fail(f"{VENV311} holds no build of this tree, or an older one; run `make py311`", pytrace=False)
    return str(python)


# The interpreters that the tests of the pools and forks run on, by version.
PYTHONS = {"3.10": lambda: sys.executable, "3.11": python311}
