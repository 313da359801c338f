"""dbt runs as real processes: signals to `python -m morvalink` while real dbt runs a model on DuckDB
(in process on dbt 1.8, as a child process on dbt 1.4), what dbt may write to descriptor 1, and
prompts that nobody can answer."""
from __future__ import annotations

import json
import os
import pty
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from interruptions import SLOW_PYTHON_MODEL as SLOW_MODEL

SHOP = Path(__file__).resolve().parents[2] / "fixtures" / "proj_shop"

# A Python model that writes past every stream object dbt replaces.
LOUD_MODEL = '''
import os
import sys


def model(dbt, session):
    os.write(1, b"written to descriptor 1\\n")
    sys.__stdout__.write("written to sys.__stdout__\\n")
    print("printed")
    return session.sql("select 1 as x")
'''


def shop_with(tmp_path: Path, name: str, text: str) -> Path:
    root = tmp_path / "shop"
    shutil.copytree(SHOP, root)
    (root / "models" / f"{name}.py").write_text(text)
    return root


def cli_env(root: Path, version: str, dbt14_bin: Path | None, **extra: str) -> dict:
    env = dict(os.environ, DBT_PROFILES_DIR=str(root), DO_NOT_TRACK="1",
               DBT_SEND_ANONYMOUS_USAGE_STATS="false", **extra)
    env.pop("DBT_TARGET_PATH", None)
    if version == "1.4":
        env["PATH"] = f"{dbt14_bin}{os.pathsep}{env['PATH']}"
    return env


def project_args(root: Path, version: str) -> list[str]:
    return ["--project-dir", str(root), "--target-dir", str(root / "target"), "--dialect", "duckdb",
            "--version", version]


def alive(pid: int) -> bool:
    """True while the process exists and is not a zombie waiting to be reaped."""
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state not in ("Z", "X")


def wait_until(condition, what: str, limit: float = 120) -> None:
    """Polls `condition`; a guard against hanging, not a measurement."""
    end = time.monotonic() + limit
    while not condition():
        if time.monotonic() > end:
            pytest.fail(f"gave up waiting: {what}")
        time.sleep(0.1)


@pytest.fixture
def dbt14_or_none(request):
    return request.getfixturevalue("dbt14_bin") if "1.4" in request.node.callspec.id else None


# ---- signals ----------------------------------------------------------------------------------

# (dbt version, signal, sent to the whole process group like a terminal's Ctrl-C, exit status):
# SIGTERM and SIGHUP interrupt a command as Ctrl-C does.
SIGNAL_CASES = [
    pytest.param("1.4", signal.SIGTERM, False, 1, id="1.4-SIGTERM"),
    pytest.param("1.4", signal.SIGKILL, False, -signal.SIGKILL, id="1.4-SIGKILL"),
    pytest.param("1.4", signal.SIGHUP, False, 1, id="1.4-SIGHUP"),
    pytest.param("1.4", signal.SIGINT, True, 1, id="1.4-SIGINT"),
    pytest.param("1.8", signal.SIGINT, True, 1, id="1.8-SIGINT"),
]


@pytest.mark.parametrize("version,sig,to_group,status", SIGNAL_CASES)
def test_a_signal_ends_the_run_and_its_dbt(tmp_path, dbt14_or_none, version, sig, to_group, status):
    root = shop_with(tmp_path, "slow", SLOW_MODEL)
    marker = tmp_path / "dbt.pid"
    proc = subprocess.Popen(
        [sys.executable, "-m", "morvalink", "dbt", "run", "-s", "slow", *project_args(root, version)],
        env=cli_env(root, version, dbt14_or_none, SLOW_MODEL_MARKER=str(marker)),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        wait_until(lambda: marker.exists() or proc.poll() is not None, "the model to start")
        assert proc.poll() is None, proc.communicate()
        dbt_pid = int(marker.read_text())
        # dbt 1.8 runs inside the command's own process (the program's child), 1.4 as the dbt program.
        in_process = f"-m morvalink dbt run" in Path(f"/proc/{dbt_pid}/cmdline").read_bytes().replace(b"\0", b" ").decode()
        assert in_process == (version == "1.8")
        if to_group:
            os.killpg(proc.pid, sig)
            # dbt finishes the running model before it ends on Ctrl-C: let it finish.
            Path(f"{marker}.release").write_text("")
        else:
            os.kill(proc.pid, sig)
        stdout, stderr = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
    assert proc.returncode == status, stderr
    # No envelope: an interruption is not a result.
    assert stdout == ""
    if status == 1:
        assert "Aborted" in stderr
    wait_until(lambda: not alive(dbt_pid), "the dbt process to end", limit=30)


# ---- one JSON document on standard output ---------------------------------------------------------


def test_what_a_model_writes_to_descriptor_1_stays_inside_the_envelope(tmp_path):
    root = shop_with(tmp_path, "loud", LOUD_MODEL)
    proc = subprocess.run(
        [sys.executable, "-m", "morvalink", "dbt", "run", "-s", "loud", *project_args(root, "1.8")],
        env=cli_env(root, "1.8", None), capture_output=True, text=True, timeout=600)
    lines = proc.stdout.splitlines()
    assert proc.returncode == 0 and len(lines) == 1, (proc.stdout, proc.stderr)
    result = json.loads(lines[0])
    assert result["success"] is True, result
    assert "written to descriptor 1" in result["stdout"]
    assert "written to sys.__stdout__" in result["stdout"]


def test_descriptors_and_stdin_are_restored_after_an_in_process_run(tmp_path):
    root = shop_with(tmp_path, "loud", LOUD_MODEL)
    script = f"""
import os, sys
from morvalink.cli.project import DBTProject
stdin = sys.stdin
p = DBTProject({str(root)!r}, "duckdb", "1.8", target_path={str(root / "target")!r})
out, err, ok = p.run_dbt_command(["run", "-s", "loud"])
assert ok, out + err
assert "written to descriptor 1" in out, out
assert sys.stdin is stdin
os.write(1, b"after the run\\n")
print(sys.stdin.read(), end="")
"""
    proc = subprocess.run([sys.executable, "-c", script], env=cli_env(root, "1.8", None),
                          input="typed by the user\n", capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "after the run\ntyped by the user\n"


# ---- prompts ----------------------------------------------------------------------------------


@pytest.mark.parametrize("version", ["1.8", "1.4"])
def test_dbt_init_on_a_terminal_ends_instead_of_waiting(tmp_path, dbt14_or_none, version):
    """`dbt init` asks for a project name; with a terminal as standard input it must not wait for one."""
    (tmp_path / "here").mkdir()
    controller, terminal = pty.openpty()
    try:
        proc = subprocess.run(
            [sys.executable, "-m", "morvalink", "dbt", "init", *project_args(tmp_path / "here", version)],
            env=cli_env(tmp_path / "here", version, dbt14_or_none), stdin=terminal,
            capture_output=True, text=True, timeout=300)
    finally:
        os.close(terminal)
        os.close(controller)
    lines = proc.stdout.splitlines()
    assert proc.returncode == 0 and len(lines) == 1, (proc.stdout, proc.stderr)
    result = json.loads(lines[0])
    assert result["success"] is False
    assert "Enter a name for your project" in result["stdout"] + result["stderr"], result
    assert not list((tmp_path / "here").glob("*/dbt_project.yml"))
