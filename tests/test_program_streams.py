"""The program's standard streams are the ones its caller gave it, although its command runs in a
child of the supervisor: a terminal stays a terminal for the command (its width, its colours), and
what the command writes to standard output and standard error arrives in the order it was written
where both go to one pipe, file or terminal. Interrupted at a terminal, it says "Aborted." there as
the command line's framework says it, and nothing else."""
from __future__ import annotations

import errno
import fcntl
import os
import re
import select
import signal
import struct
import subprocess
import sys
import termios

import pytest

from conftest import FIXTURES, VERSION_LINE
from interruptions import wait_for

ANSI = re.compile(r"\x1b\[[0-9;]*m")


def terminal_env(base: dict | None = None, **extra: str) -> dict:
    """`base` (this environment by default), with a terminal type and none of the variables that
    force colours on or off."""
    env = {k: v for k, v in (os.environ if base is None else base).items()
           if k not in ("NO_COLOR", "FORCE_COLOR", "PY_COLORS", "GITHUB_ACTIONS", "COLORTERM", "COLUMNS",
                        "LINES", "TTY_COMPATIBLE", "TTY_INTERACTIVE")}
    return {**env, "TERM": "xterm", **extra}


def open_terminal(columns: int = 80) -> tuple[int, int]:
    """A pseudo-terminal (master, slave) of `columns` columns that echoes nothing back."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, columns, 0, 0))
    attrs = termios.tcgetattr(slave)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    return master, slave


def read_terminal(master: int) -> bytes:
    """Everything written to the terminal, once no process holds it any more."""
    data = b""
    while True:
        ready, _, _ = select.select([master], [], [], 10)
        if not ready:
            return data
        try:
            chunk = os.read(master, 65536)
        except OSError as e:
            if e.errno == errno.EIO:  # the last writer has gone
                return data
            raise
        if not chunk:
            return data
        data += chunk


def on_terminal(argv, *, columns: int = 80, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, env=None,
                cwd=None, controlling: bool = False, act=None) -> tuple[subprocess.CompletedProcess, bytes]:
    """Runs `argv` with its standard error on a fresh terminal (standard output too when `stdout`
    is None); `act(proc, master)` runs once it has started. Returns the finished process and what
    the terminal received."""
    master, slave = open_terminal(columns)
    try:
        proc = subprocess.Popen(argv, stdin=slave if stdin is None else stdin,
                                stdout=slave if stdout is None else stdout, stderr=slave,
                                env=env or terminal_env(), cwd=cwd, start_new_session=True,
                                preexec_fn=(lambda: fcntl.ioctl(2, termios.TIOCSCTTY, 0)) if controlling else None)
        os.close(slave)
        if act:
            act(proc, master)
        out, _ = proc.communicate(timeout=120)
        return subprocess.CompletedProcess(argv, proc.returncode, out), read_terminal(master)
    finally:
        os.close(master)


def test_a_usage_error_at_a_terminal_keeps_its_colours_and_the_terminal_width():
    """Standard error alone is the terminal (input and output are not): the framework draws its
    error panel in colour, as wide as that terminal."""
    proc, shown = on_terminal([sys.executable, "-m", "morvalink", "lineage"], columns=132)
    text = shown.decode()
    assert proc.returncode == 2 and proc.stdout == b""
    assert "\x1b[" in text and "Missing argument 'node_id'" in text
    plain = [ANSI.sub("", line) for line in text.split("\r\n")]
    panel = [line for line in plain if line.startswith("╭")]
    assert panel and len(panel[0]) == 132, plain


EXPECTED_ORDER = VERSION_LINE + "".join(f"out {n}\nerr {n}\n" for n in range(5))


@pytest.mark.parametrize("sink", ["pipe", "file", "terminal"])
def test_writes_to_both_streams_keep_their_order_in_one_sink(tmp_path, sink):
    """Standard output and standard error are one pipe (2>&1), one file, or one terminal: the
    command's writes to the two arrive in the order it made them."""
    env = terminal_env(PYTHONPATH=str(FIXTURES / "alternating"), ALTERNATING_WRITES="1")
    argv = [sys.executable, "-m", "morvalink", "--version"]
    if sink == "terminal":
        proc, shown = on_terminal(argv, stdout=None, env=env)
        text = shown.decode().replace("\r\n", "\n")
    elif sink == "file":
        with open(tmp_path / "log", "wb") as log:
            proc = subprocess.run(argv, stdout=log, stderr=subprocess.STDOUT, env=env, timeout=60)
        text = (tmp_path / "log").read_text()
    else:
        proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, timeout=60)
        text = proc.stdout.decode()
    assert proc.returncode == 0
    assert text == EXPECTED_ORDER


def test_ctrl_c_at_a_terminal_shows_the_frameworks_aborted_and_nothing_else(request, tmp_path):
    """Ctrl-C at the terminal that is the command's standard error, while dbt runs a model: the
    terminal shows "Aborted." exactly as the command line's framework prints it there (in colour),
    and nothing of the command or its processes."""
    from test_interruptions import dbt_run
    scenario = dbt_run(request, tmp_path)
    env = terminal_env(scenario.env)
    reference, aborted = on_terminal(
        [sys.executable, "-c", "from typer.rich_utils import rich_abort_error; rich_abort_error()"], env=env)
    assert reference.returncode == 0 and b"Aborted." in aborted

    def press_ctrl_c(proc, master):
        wait_for(lambda: scenario.model_running() or proc.poll() is not None, "the model to run")
        os.write(master, b"\x03")
    proc, shown = on_terminal([sys.executable, "-m", "morvalink", *map(str, scenario.args)], stdin=None,
                              env=env, cwd=scenario.cwd, controlling=True, act=press_ctrl_c)
    assert proc.returncode == 1 and proc.stdout == b""
    assert shown == aborted


def unwritable_stderr(kind: str):
    """A standard error that takes nothing: a full disk, or a pipe whose reader has gone."""
    if kind == "full":
        return open("/dev/full", "wb")
    reading, writing = os.pipe()
    os.close(reading)
    return os.fdopen(writing, "wb")


# (what ends the command, its status): the status stands whatever becomes of its message
ENDINGS = [("usage error", 2), ("error", 1), ("interruption", 1)]


@pytest.mark.parametrize("buffering", ["default", "unbuffered"])
@pytest.mark.parametrize("sink", ["full", "gone"])
@pytest.mark.parametrize("ending, status", ENDINGS, ids=[e for e, _ in ENDINGS])
def test_the_status_stands_where_standard_error_takes_nothing(request, tmp_path, ending, status, sink, buffering):
    from test_interruptions import dbt_run
    env = dict(os.environ)
    if buffering == "unbuffered":
        env["PYTHONUNBUFFERED"] = "1"
    scenario = None
    if ending == "usage error":
        args = ["lineage"]
    elif ending == "error":
        args = ["parse", "--project-dir", tmp_path / "missing", "--target-dir", tmp_path / "t", "--dialect", "duckdb",
                "--version", "1.8"]
    else:
        scenario = dbt_run(request, tmp_path)
        args, env = scenario.args, dict(scenario.env, **({"PYTHONUNBUFFERED": "1"} if buffering == "unbuffered" else {}))
    with unwritable_stderr(sink) as err:
        proc = subprocess.Popen([sys.executable, "-m", "morvalink", *map(str, args)], stdout=subprocess.PIPE,
                                stderr=err, env=env, cwd=scenario.cwd if scenario else None)
    if scenario:
        wait_for(lambda: scenario.model_running() or proc.poll() is not None, "the model to run")
        proc.send_signal(signal.SIGINT)
    out, _ = proc.communicate(timeout=120)
    assert (proc.returncode, out) == (status, b"")
