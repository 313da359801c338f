"""A command started in a session of its own, with a private temporary directory, so a test can see
every process it started (its pools' fork servers, workers and resource trackers stay in its
session) and every temporary file it left, after sending it a signal."""
from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def live_processes(session: int) -> list[tuple[int, int, str]]:
    """(pid, parent pid, command line) of each process of `session` that has not ended (zombies,
    which have ended and wait to be collected, are left out)."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        # pid (comm) state ppid pgrp session ...: comm may hold anything, so split after it.
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] != "Z" and int(fields[3]) == session:
            found.append((int(entry.name), int(fields[1]), cmdline.strip()))
    return found


def command_process(program: int) -> int | None:
    """The process that the program `program` (the leader of a session of its own) runs its command
    in: its child started from the same command line; None when there is none (yet, or any more)."""
    live = live_processes(program)
    line = next((cmd for pid, _, cmd in live if pid == program), None)
    return next((pid for pid, parent, cmd in live if parent == program and cmd == line), None)


def wait_for(predicate, timeout: float = 60, step: float = 0.05):
    """Polls `predicate` until it returns something true, which is returned; None on timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


class Command:
    """`python -m morvalink ARGS` (or `python SCRIPT ARGS`, a caller of the package) in a session of
    its own with TMPDIR a fresh empty folder."""

    def __init__(self, *args, env: dict | None = None, script: Path | None = None, python: str = sys.executable):
        self.tmp = Path(tempfile.mkdtemp(prefix="morvalink-test-tmp-"))
        full_env = dict(os.environ, TMPDIR=str(self.tmp), DO_NOT_TRACK="1",
                        DBT_SEND_ANONYMOUS_USAGE_STATS="false", **(env or {}))
        program = [python, str(script)] if script else [python, "-m", "morvalink"]
        self.proc = subprocess.Popen([*program, *map(str, args)],
                                     env=full_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, start_new_session=True)
        self.session = self.proc.pid

    def __enter__(self) -> "Command":
        return self

    def __exit__(self, *exc) -> None:
        """Whatever a failing test left running goes, and so does the temporary directory."""
        self.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def processes(self) -> list[tuple[int, int, str]]:
        return live_processes(self.session)

    def command_pids(self) -> set[int]:
        """The program's process and the one it runs the command in (its child, started from the
        same command line)."""
        command = command_process(self.proc.pid)
        return {self.proc.pid} | ({command} if command else set())

    def signal(self, sig: int) -> None:
        os.kill(self.proc.pid, sig)

    def finish(self, timeout: float = 120) -> tuple[int, str, str]:
        """Waits for the command and for the end of its output, which every process it started
        could still write to: (status, standard output, standard error). On timeout the session
        is killed and the timeout raised."""
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise
        return self.proc.returncode, out, err

    def kill(self) -> None:
        """Kills every process of the session."""
        for pid, _, _ in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait()

    def survivors(self, timeout: float = 60) -> list[tuple[int, int, str]]:
        """The processes of the session still running once `timeout` has passed (none: [] as
        soon as they are all gone); whatever is left is killed afterwards."""
        wait_for(lambda: not self.processes(), timeout)
        left = self.processes()
        if left:
            self.kill()
        return left

    def leftovers(self) -> list[str]:
        """What the command left in its temporary directory."""
        return sorted(p.name for p in self.tmp.iterdir())
