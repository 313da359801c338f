"""Interrupting `python -m morvalink` as a terminal, a CI runner or a user does: one signal or two in
quick succession at a chosen moment, and what must hold afterwards: status 1, only "Aborted." on
standard error, within a bound, no process of the run left and nothing new in its temporary folder."""
from __future__ import annotations

import contextlib
import fcntl
import os
import pty
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import weakref
import uuid
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

from sessions import command_process

def python_model(work: str) -> str:
    """A Python model that says which process runs it (dbt's own: models run inside dbt), then does
    `work` (lines of its body, indented by eight)."""
    return f'''
import os
import time


def model(dbt, session):
    marker = os.environ.get("SLOW_MODEL_MARKER")
    if marker:
        with open(marker + ".tmp", "w") as f:
            f.write(str(os.getpid()))
        os.replace(marker + ".tmp", marker)
{work}
    return session.sql("select 1 as x")
'''


# Works for two minutes, or until a file beside its marker releases it: dbt waits for a running model
# after an interruption, and the command must not.
SLOW_PYTHON_MODEL = python_model("""\
        for _ in range(600):
            if os.path.exists(marker + ".release"):
                break
            time.sleep(0.2)""")

# Holds the interpreter for hours: the main thread of the command's process never runs Python code
# again (no signal handler, no grace, no clean-up), as where a library never comes back. Only a
# process outside it can end the command.
HOLDING_PYTHON_MODEL = python_model("        sum(range(10 ** 14))")


def processes_with(marker: str) -> list[int]:
    """Processes whose environment holds the marker: the command and whatever it started."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and marker.encode() in (entry / "environ").read_bytes():
                if (entry / "stat").read_text().rsplit(")", 1)[1].split()[0] not in ("Z", "X"):
                    found.append(int(entry.name))
        except OSError:
            pass
    return found


def wait_for(condition: Callable[[], bool], what: str, limit: float = 180) -> None:
    """Polls `condition`; a guard against hanging, not a measurement."""
    end = time.monotonic() + limit
    while not condition():
        if time.monotonic() > end:
            raise AssertionError(f"gave up waiting: {what}")
        time.sleep(0.05)


# What a user presses at the command's terminal (Run(..., terminal=True)): the terminal sends the
# signal to the whole foreground process group.
KEYS = {"CTRL-C": b"\x03", "CTRL-BACKSLASH": b"\x1c"}


@dataclass(frozen=True)
class Sig:
    """One signal of a schedule: its name, seconds after the first signal, and whether it goes to
    the command's whole process group (as a terminal sends Ctrl-C, Ctrl-Z and its hang-up) or to the
    process the program runs its command in alone (as a tool that signals processes by name may)."""
    name: str
    at: float = 0.0
    group: bool = False
    command: bool = False


# dbt writes this one itself, in place, and nothing reads it (a summary of its graph for diagnosis):
# an interruption may cut it short, as graph.gpickle.
DBT_OWN_WRITES = {"graph_summary.json"}


def artifacts_whole(target: Path) -> list[str]:
    """The JSON artifacts under `target` that do not parse: an interruption leaves each one whole or
    as it was."""
    import json
    broken = []
    for path in sorted(target.rglob("*.json")):
        if path.name in DBT_OWN_WRITES:
            continue
        try:
            json.loads(path.read_bytes())
        except ValueError:
            broken.append(str(path.relative_to(target)))
    return broken


@dataclass
class Interrupted:
    """What an interrupted run left: its status, streams, the seconds from the first signal to its
    end, and what stayed behind."""
    returncode: int
    stdout: str
    stderr: str
    seconds: float
    survivors: list[int] = field(default_factory=list)
    leftovers: list[str] = field(default_factory=list)

    def assert_clean(self, bound: float) -> None:
        context = f"status {self.returncode} after {self.seconds:.1f} s\n{self.stdout[-3000:]}\n{self.stderr[-3000:]}"
        assert self.returncode == 1, context
        assert self.stderr == "Aborted.\n", context
        assert self.seconds < bound, context
        assert self.survivors == [], context
        assert self.leftovers == [], context


class Run:
    """`python -m morvalink ARGS` started with a private temporary folder and a marker in its
    environment (so that every process it starts can be found)."""

    def __init__(self, args, *, cwd, env: dict, tmp_path: Path, terminal: bool = False, script: Path | None = None,
                 python: str = sys.executable):
        self.marker = uuid.uuid4().hex
        # A short folder: the pool library's sockets live under it, and their paths have a limit.
        self.tmp = Path(tempfile.mkdtemp(prefix="mvt-"))
        weakref.finalize(self, shutil.rmtree, self.tmp, ignore_errors=True)
        full = dict(env, TMPDIR=str(self.tmp), MORVALINK_TEST_RUN=self.marker)
        self.started = time.monotonic()
        # A session of its own: a signal to its process group reaches the command alone. With a
        # terminal (a pseudo-terminal as its controlling terminal and standard input), the keys
        # that a user presses there send their signals from the terminal itself.
        self.terminal = None
        extra = {}
        if terminal:
            self.terminal, tty = pty.openpty()
            extra = dict(stdin=tty, preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        # A script that imports the package and calls the command runs it in its own process, with
        # no supervisor.
        program = [python, str(script)] if script else [python, "-m", "morvalink"]
        self.script = script
        self.proc = subprocess.Popen([*program, *map(str, args)], cwd=cwd, env=full,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     start_new_session=True, **extra)
        if terminal:
            os.close(tty)
            weakref.finalize(self, os.close, self.terminal)

    def alive(self) -> bool:
        return self.proc.poll() is None

    def ended_by(self, moment: float) -> bool:
        """Waits until `moment` (time.monotonic) unless the run ends first: whether it ended."""
        try:
            self.proc.wait(timeout=max(0.0, moment - time.monotonic()))
            return True
        except subprocess.TimeoutExpired:
            return False

    def send(self, sig: Sig) -> None:
        if not self.alive():
            return
        if sig.name in KEYS:
            os.write(self.terminal, KEYS[sig.name])
            return
        number = getattr(signal, sig.name)
        try:
            if sig.group:
                os.killpg(self.proc.pid, number)
            elif sig.command:
                os.kill(self.command_pid(), number)
            else:
                self.proc.send_signal(number)
        except ProcessLookupError:
            pass

    def command_pid(self) -> int:
        """The process the program runs its command in: its child from the same command line (a
        script runs it in its own process)."""
        if self.script:
            return self.proc.pid
        command = command_process(self.proc.pid)
        if command is None:
            raise ProcessLookupError("no command process")
        return command

    def interrupt(self, signals, gap: float = 0.05, *, before_second: Callable[[], bool] | None = None,
                  bound: float = 120) -> Interrupted:
        """Sends the signals (names, or Sig for a schedule of their own), the later names `gap`
        seconds apart (or once `before_second` holds), and waits up to `bound` seconds for the end."""
        first = time.monotonic()
        try:
            for n, item in enumerate(signals):
                sig = item if isinstance(item, Sig) else Sig(item, n * gap)
                if n and before_second is not None:
                    wait_for(lambda: before_second() or not self.alive(), "the moment of the second signal")
                elif self.ended_by(first + sig.at):
                    break
                self.send(sig)
            out, err = self.proc.communicate(timeout=bound)
        finally:
            if self.alive():
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.communicate()
        seconds = time.monotonic() - first
        # What the run started ends with it; give the kernel a moment to reap.
        try:
            wait_for(lambda: not processes_with(self.marker), "the run's processes to end", limit=10)
        except AssertionError:
            pass
        return Interrupted(self.proc.returncode, out, err, seconds, processes_with(self.marker),
                           sorted(str(p.relative_to(self.tmp)) for p in self.tmp.rglob("*")))


class FreezingProxy:
    """A TCP proxy on 127.0.0.1 in front of a server: once frozen, it passes nothing on in either
    direction and new connections get no answer, as a warehouse that stops answering mid-query (its
    cancel included) looks to a client."""

    def __init__(self, host: str, port: int):
        import socket
        import threading
        self.target = (host, port)
        self.frozen = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.sockets = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self) -> None:
        import socket
        import threading
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            self.sockets.append(client)
            if self.frozen.is_set():
                continue
            upstream = socket.create_connection(self.target)
            self.sockets.append(upstream)
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    def _pipe(self, src, dst) -> None:
        while True:
            try:
                data = src.recv(65536)
            except OSError:
                return
            if not data:
                return
            if self.frozen.is_set():
                continue  # swallowed: the far end never hears of it
            try:
                dst.sendall(data)
            except OSError:
                return

    def freeze(self) -> None:
        self.frozen.set()

    def close(self) -> None:
        self.listener.close()
        for s in self.sockets:
            with contextlib.suppress(OSError):
                s.close()
