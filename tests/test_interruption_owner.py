"""The owner of the process's signals in a Python program that calls the package itself: an
interruption that comes while a deadline starts or ends (the deadlines' timer and its signal's
handler are set and put back) is raised in the program as any Ctrl-C would be, never lost, and the
next one is not lost either."""
from __future__ import annotations

import os
import select
import signal
import subprocess
import sys
import time

import pytest

from stand_ins import command_env

# A program that starts and ends deadlines back to back, as fast as it can: requests bound to the
# cloud service's deadline that fail at once (a scheme no adapter serves), so that most of the
# time goes to arming and disarming the deadlines' timer and setting its signal's handler. It
# reports on standard output each interruption it sees, from inside the guarded loop, so that the
# next one finds it there. (A program's own framework may lose a Ctrl-C by itself: a
# KeyboardInterrupt raised while an exception's message is formatted turns into that exception.
# This loop runs no such code.)
SWAPPING_LOOP = """
import os
from morvalink.cloud.api import MorvalinkCloudAPI

api = MorvalinkCloudAPI("org", "tok")
caught = 0
report = None
while True:
    try:
        if report is None:  # inside the guarded loop already: the first interruption may follow at once
            report = False
            os.write(1, b"ready\\n")
        if report:
            report = False
            os.write(1, b"%d\\n" % caught)
        while True:
            try:
                api.get_latest_artifacts()
            except Exception:
                pass
    except KeyboardInterrupt:
        caught += 1
        report = True
"""

SIGNALS = 500
# How long one interruption may take to arrive: a bound against hanging, far above what it takes.
ARRIVES_WITHIN = 30


class Lines:
    """Lines of a child's standard output, read unbuffered, each waited for up to a bound."""

    def __init__(self, proc):
        self.fd, self.buffer = proc.stdout.fileno(), b""

    def next(self, within: float) -> bytes | None:
        while b"\n" not in self.buffer:
            ready, _, _ = select.select([self.fd], [], [], within)
            chunk = os.read(self.fd, 100) if ready else b""
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line


def test_an_interruption_as_a_deadline_starts_or_ends_is_never_lost(tmp_path):
    env = command_env({"MORVALINK_CLOUD_API_URL": "none://127.0.0.1", "MORVALINK_CLOUD_TIMEOUT": "30"})
    err = tmp_path / "stderr"
    with open(err, "wb") as err_file:
        proc = subprocess.Popen([sys.executable, "-c", SWAPPING_LOOP], env=env,
                                stdout=subprocess.PIPE, stderr=err_file)
    lines = Lines(proc)
    try:
        assert lines.next(ARRIVES_WITHIN) == b"ready", err.read_text()
        for n in range(1, SIGNALS + 1):
            time.sleep(0.001 * (n % 7))  # moments of the loop's own: its steps take milliseconds
            proc.send_signal(signal.SIGINT)
            got = lines.next(ARRIVES_WITHIN)
            assert got == b"%d" % n, f"interruption {n}: {got}\n{err.read_text()[-3000:]}"
    finally:
        proc.kill()
        proc.wait()
    assert "Exception ignored" not in err.read_text()
