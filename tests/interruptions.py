"""Interrupting `python -m morvalink` as a terminal, a CI runner or a user does: one signal or two in
quick succession at a chosen moment, and what must hold afterwards: status 1, only "Aborted." on
standard error, within a bound, no process of the run left and nothing new in its temporary folder."""
from __future__ import annotations

import signal
import subprocess
import sys
import time
import uuid
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

# A Python model that says which process runs it (dbt's own: models run inside dbt) and then works
# for two minutes, or until a file beside its marker releases it: dbt waits for a running model
# after an interruption, and the command must not.
SLOW_PYTHON_MODEL = '''
import os
import time


def model(dbt, session):
    marker = os.environ.get("SLOW_MODEL_MARKER")
    if marker:
        with open(marker + ".tmp", "w") as f:
            f.write(str(os.getpid()))
        os.replace(marker + ".tmp", marker)
        for _ in range(600):
            if os.path.exists(marker + ".release"):
                break
            time.sleep(0.2)
    return session.sql("select 1 as x")
'''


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


@dataclass
class Interrupted:
    """What an interrupted run left: its status, streams, the seconds from the first signal (and
    from the last one) to its end, and what stayed behind."""
    returncode: int
    stdout: str
    stderr: str
    seconds: float
    survivors: list[int] = field(default_factory=list)
    leftovers: list[str] = field(default_factory=list)
    after_last: float = 0.0

    def assert_clean(self, bound: float, from_last: bool = False) -> None:
        """`from_last`: the bound counts from the last signal (a stopped run's SIGCONT)."""
        seconds = self.after_last if from_last else self.seconds
        context = f"status {self.returncode} after {seconds:.1f} s\n{self.stdout[-3000:]}\n{self.stderr[-3000:]}"
        assert self.returncode == 1, context
        assert self.stderr == "Aborted.\n", context
        assert seconds < bound, context
        assert self.survivors == [], context
        assert self.leftovers == [], context


class Run:
    """`python -m morvalink ARGS` started with a private temporary folder and a marker in its
    environment (so that every process it starts can be found)."""

    def __init__(self, args, *, cwd, env: dict, tmp_path: Path):
        self.marker = uuid.uuid4().hex
        self.tmp = tmp_path / f"tmp-{self.marker[:8]}"
        self.tmp.mkdir()
        full = dict(env, TMPDIR=str(self.tmp), MORVALINK_TEST_RUN=self.marker)
        self.started = time.monotonic()
        self.proc = subprocess.Popen([sys.executable, "-m", "morvalink", *map(str, args)], cwd=cwd, env=full,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def alive(self) -> bool:
        return self.proc.poll() is None

    def interrupt(self, signals, gap: float | tuple = 0.05, *, before_second: Callable[[], bool] | None = None,
                  bound: float = 120) -> Interrupted:
        """Sends the signals (names), the later ones `gap` seconds apart (a tuple: the gap before
        each later one; or once `before_second` holds), and waits up to `bound` seconds for the
        end."""
        gaps = gap if isinstance(gap, tuple) else (gap,) * (len(signals) - 1)
        first = last = time.monotonic()
        try:
            for n, name in enumerate(signals):
                if n:
                    if before_second is not None:
                        wait_for(lambda: before_second() or not self.alive(), "the moment of the second signal")
                    else:
                        time.sleep(gaps[n - 1])
                if self.alive():
                    self.proc.send_signal(getattr(signal, name))
                    last = time.monotonic()
            out, err = self.proc.communicate(timeout=bound)
        finally:
            if self.alive():
                self.proc.kill()
                self.proc.communicate()
        seconds, after_last = time.monotonic() - first, time.monotonic() - last
        # What the run started ends with it; give the kernel a moment to reap.
        try:
            wait_for(lambda: not processes_with(self.marker), "the run's processes to end", limit=10)
        except AssertionError:
            pass
        return Interrupted(self.proc.returncode, out, err, seconds, processes_with(self.marker),
                           sorted(str(p.relative_to(self.tmp)) for p in self.tmp.rglob("*")), after_last)
