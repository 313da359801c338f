"""What the failure-envelope handler lets through: the framework's exit requests and usage errors
and an interruption end the run as the framework decides; ordinary errors become the envelope."""
from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import pytest

# The `dbt` command with dbt's programmatic runner replaced by one whose invoke raises RAISED.
SCRIPT = textwrap.dedent("""
    import sys
    import typer
    import dbt.cli.main

    class Runner:
        def __init__(self, manifest=None, callbacks=None):
            pass

        def invoke(self, args, **kwargs):
            raise {raised}

    dbt.cli.main.dbtRunner = Runner
    sys.argv = ["morvalink", "dbt", "debug", "--project-dir", sys.argv[1], "--target-dir",
                sys.argv[1] + "/target", "--dialect", "duckdb", "--version", "1.8"]
    from morvalink.cli.main import app
    app()
""")


# (what invoke raises, exit status, text on standard error, envelope or None)
CASES = [
    ("typer.Exit(3)", 3, None, None),
    ("typer.Exit()", 0, None, None),
    ("typer.Abort()", 1, "Aborted", None),
    ("typer.BadParameter('not this one')", 2, "not this one", None),
    ("KeyboardInterrupt()", 1, "Aborted", None),
    ("ValueError('an ordinary error')", 0, None,
     {"success": False, "stdout": "", "stderr": "an ordinary error"}),
]


@pytest.mark.parametrize("raised,status,stderr,result", CASES, ids=[c[0] for c in CASES])
def test_the_handler_passes_exit_requests_through(tmp_path, raised, status, stderr, result):
    env = dict(os.environ, DO_NOT_TRACK="1", DBT_SEND_ANONYMOUS_USAGE_STATS="false")
    proc = subprocess.run([sys.executable, "-c", SCRIPT.format(raised=raised), str(tmp_path)],
                          env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == status, proc.stderr
    if result is None:
        assert proc.stdout == ""
    else:
        assert [json.loads(line) for line in proc.stdout.splitlines()] == [result]
    if stderr is not None:
        assert stderr in proc.stderr
    assert "Traceback" not in proc.stderr
