"""Column lineage over worker processes gives the one-process result, byte for byte, and its pool
leaves nothing behind when the command is ended by a signal."""
from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import PYTHONS, ROOT, envelope, run_cli

sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "tests"))
import gen_project  # noqa: E402  (the benchmark's generator of synthetic projects)
from sessions import Command, wait_for  # noqa: E402

ONE_PROCESS = {"MORVALINK_LINEAGE_WORKERS": "1"}
# The pool forced on whatever the selection's size, with fewer workers than models per chunk.
POOL = {"MORVALINK_LINEAGE_WORKERS": "3", "MORVALINK_LINEAGE_POOL_MIN_MODELS": "0"}


def lineage(project: Path, ids, env: dict, *extra: str, python: str = sys.executable) -> subprocess.CompletedProcess:
    return run_cli("lineage", *ids, "--project-dir", project, "--target-dir", project / "target",
                   "--dialect", "duckdb", "--version", "1.8", *extra,
                   env={"MORVALINK_ANALYTICS_KEY": "", "DBT_PROFILES_DIR": str(project), **env}, python=python)


def assert_same(project: Path, ids, *extra: str, hash_seed: str | None = None, python: str = sys.executable) -> dict:
    # The table graph of a part of a project lists its nodes in the order of a set of node ids: for
    # such a selection both runs get one hash seed (the pool's workers inherit it as well).
    seed = {} if hash_seed is None else {"PYTHONHASHSEED": hash_seed}
    one = lineage(project, ids, {**ONE_PROCESS, **seed}, *extra)
    pool = lineage(project, ids, {**POOL, **seed}, *extra, python=python)
    out = envelope(one)
    assert out["success"], out
    assert pool.stdout == one.stdout
    return out["stdout"]


def test_generated_project_same_in_pool_and_one_process(generated_project):
    ids = gen_project.model_ids(generated_project)
    depth = str(len(ids))
    # Everything, both ways.
    out = assert_same(generated_project, ids, "--predecessor-depth", depth, "--successor-depth", depth)
    assert len(out["lineage"]["links"]) > 1000
    # a record of the preparation and one of the column step, carried back from the workers
    kinds = [e["type"] for e in out["errors"]]
    assert kinds.count("ParseError") == 1 and kinds.count("MiscellaneousError") == 1
    assert "not_a_column" in out["errors"][kinds.index("MiscellaneousError")]["msg"]
    # A part of the project, with a filter: the pool's workers get the same selection and filter.
    out = assert_same(generated_project, ids[::7], "--predecessor-depth", "2", "--successor-depth", "1",
                      "--filter", "join_key", "--filter", "filter", hash_seed="7")
    assert out["lineage"]["links"]
    assert {k for link in out["lineage"]["links"] for k in link["ntype"]} <= {"join_key", "filter", "having",
                                                                            "qualify"}


# The pool on CPython 3.11 gives what one process on 3.10 gives.
@pytest.mark.parametrize("version", PYTHONS)
def test_example_project_same_in_pool_and_one_process(project_copy, version):
    path = project_copy("ferryline")
    manifest = json.loads((path / "target" / "manifest.json").read_text())
    models = [k for k, v in manifest["nodes"].items() if v["resource_type"] == "model"]
    out = assert_same(path, models, "--predecessor-depth", "9", "--successor-depth", "9",
                      python=PYTHONS[version]())
    assert out["lineage"]["links"]


# A temporary folder whose path leaves too little room for the fork server's socket inside the run's
# own folder (a Unix socket's path holds 107 bytes): the pool still serves, and leaves nothing there.
def test_pool_under_a_long_temporary_folder(project_copy, tmp_path):
    path = project_copy("ferryline")
    long_tmp = tmp_path / ("t" * max(1, 70 - len(str(tmp_path))))
    long_tmp.mkdir()
    assert len(str(long_tmp)) >= 70
    ids = ["model.ferryline.route_performance"]
    one = lineage(path, ids, ONE_PROCESS, "--predecessor-depth", "9")
    pool = lineage(path, ids, {**POOL, "TMPDIR": str(long_tmp)}, "--predecessor-depth", "9")
    assert envelope(one)["success"]
    assert pool.stdout == one.stdout, pool.stdout + pool.stderr
    assert list(long_tmp.iterdir()) == []


def pool_workers(model_count: int, env: dict, cores: set[int] | None = None) -> subprocess.CompletedProcess:
    """The number of workers the lineage would use for that many models, in a fresh process with
    these settings (and that CPU affinity)."""
    code = ("import os, sys\n"
            "if len(sys.argv) > 2: os.sched_setaffinity(0, {int(c) for c in sys.argv[2].split(',')})\n"
            "from morvalink.cli.lineage.lineage import _pool_workers\n"
            "print(_pool_workers(int(sys.argv[1])))\n")
    args = [sys.executable, "-c", code, str(model_count)]
    if cores is not None:
        args.append(",".join(map(str, sorted(cores))))
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("MORVALINK_LINEAGE_")}
    return subprocess.run(args, env={**full_env, **env}, capture_output=True, text=True)


AVAILABLE = sorted(os.sched_getaffinity(0))


@pytest.mark.parametrize("models, env, cores, expected", [
    # the cores this process may run on decide by default
    (1000, {}, set(AVAILABLE[:2]), min(2, len(AVAILABLE))),
    (1000, {}, set(AVAILABLE[:1]), 1),
    # the setting decides over the cores; never more workers than models
    (1000, {"MORVALINK_LINEAGE_WORKERS": "3"}, set(AVAILABLE[:1]), 3),
    (2, {"MORVALINK_LINEAGE_WORKERS": "3", "MORVALINK_LINEAGE_POOL_MIN_MODELS": "0"}, None, 2),
    (1000, {"MORVALINK_LINEAGE_WORKERS": "1"}, None, 1),
    # small selections stay in one process unless the threshold is lowered
    (24, {"MORVALINK_LINEAGE_WORKERS": "4"}, None, 1),
    (25, {"MORVALINK_LINEAGE_WORKERS": "4"}, None, 4),
    (10, {"MORVALINK_LINEAGE_WORKERS": "4", "MORVALINK_LINEAGE_POOL_MIN_MODELS": "10"}, None, 4),
    (9, {"MORVALINK_LINEAGE_WORKERS": "4", "MORVALINK_LINEAGE_POOL_MIN_MODELS": "10"}, None, 1),
    # empty values count as unset
    (1000, {"MORVALINK_LINEAGE_WORKERS": " ", "MORVALINK_LINEAGE_POOL_MIN_MODELS": ""}, set(AVAILABLE[:1]), 1),
])
def test_worker_count(models, env, cores, expected):
    proc = pool_workers(models, env, cores)
    assert proc.returncode == 0, proc.stderr
    assert int(proc.stdout) == expected


@pytest.mark.parametrize("env", [{"MORVALINK_LINEAGE_WORKERS": "0"}, {"MORVALINK_LINEAGE_WORKERS": "many"},
                                 {"MORVALINK_LINEAGE_POOL_MIN_MODELS": "-1"}])
def test_bad_setting_is_refused(env):
    proc = pool_workers(1000, env)
    assert proc.returncode != 0
    name = next(iter(env))
    assert f"ValueError: {name} must be a whole number" in proc.stderr


def pool_workers_running(cmd: Command) -> int:
    """How many of the command's processes are workers forked by its fork server."""
    processes = cmd.processes()
    command = cmd.command_pids()
    servers = {pid for pid, parent, line in processes
               if parent in command and "multiprocessing.forkserver" in line}
    return sum(1 for _, parent, _ in processes if parent in servers)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP, signal.SIGKILL])
def test_pool_leaves_nothing_behind(generated_project, sig):
    ids = gen_project.model_ids(generated_project)
    depth = str(len(ids))
    env = {"MORVALINK_ANALYTICS_KEY": "", "DBT_PROFILES_DIR": str(generated_project), **POOL}
    # The pool runs for about a second: a run that ends before the signal reaches it is repeated.
    for _ in range(5):
        with Command("lineage", *ids, "--project-dir", generated_project, "--target-dir",
                     generated_project / "target", "--dialect", "duckdb", "--version", "1.8",
                     "--predecessor-depth", depth, "--successor-depth", depth, env=env) as cmd:
            wait_for(lambda: pool_workers_running(cmd) == 3 or cmd.proc.poll() is not None, 120,
                     step=0.01)
            cmd.signal(sig)
            status, out, err = cmd.finish()
            if status == 0:
                continue
            assert cmd.survivors() == []
            if sig == signal.SIGKILL:
                assert status == -signal.SIGKILL
            else:
                assert (status, out) == (1, "") and err.strip().endswith("Aborted."), err
                # Neither the hand-over of the workers' state nor the fork server's folder stays.
                assert cmd.leftovers() == []
            return
    pytest.fail("the lineage always ended before the signal came")
