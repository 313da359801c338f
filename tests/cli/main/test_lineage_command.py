"""The lineage command: envelopes, forms, depths, filters and the usage event."""
from __future__ import annotations

import gzip
import http.server
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from conftest import envelope, run_cli
from sessions import Command, wait_for
from stand_ins import analytics_server  # noqa: F401

P = "model.colin_cases."


class Recorder(http.server.BaseHTTPRequestHandler):
    bodies: list = []

    def do_POST(self):  # noqa: N802
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.headers.get("Content-Encoding") == "gzip":
            body = gzip.decompress(body)
        self.bodies.append(body.decode())
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b'{"status": 1}')

    def log_message(self, *args):
        pass


@pytest.fixture
def analytics():
    """A local analytics service that records what it receives."""
    Recorder.bodies = []
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{server.server_address[1]}", Recorder.bodies
    server.shutdown()


@pytest.fixture
def silent_host():
    """A local server that accepts connections and never answers."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    yield f"http://127.0.0.1:{sock.getsockname()[1]}"
    sock.close()


def closed_port_host():
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    return f"http://127.0.0.1:{port}"


def lineage(path, *args, host=None, env=None):
    full_env = {"MORVALINK_ANALYTICS_HOST": host or closed_port_host()}
    full_env.update(env or {})
    return run_cli("lineage", *args, "--project-dir", path, "--target-dir", path / "target",
                   "--dialect", "duckdb", "--version", "1.8", env=full_env, timeout=120)


def test_full_form_envelope_and_usage_event(project_copy, analytics):
    path = project_copy("colin_cases")
    host, bodies = analytics
    out = envelope(lineage(path, P + "paid_totals", host=host, env={"MORVALINK_KEY": "lic-7"}))
    assert list(out) == ["success", "stdout", "stderr"] and out["success"] and out["stderr"] == ""
    assert list(out["stdout"]) == ["original_file_paths", "lineage", "table_lineage", "errors"]
    links = {(l["source"], l["target"]) for l in out["stdout"]["lineage"]["links"]}
    assert (P + "balances.id", P + "paid_totals.id") in links
    table = {(l["source"], l["target"]) for l in out["stdout"]["table_lineage"]["links"]}
    # default depths: the direct parents, and the child
    assert {(P + "balances", P + "paid_totals"), (P + "paid_totals", P + "downstream")} <= table
    assert ("seed.colin_cases.accounts", P + "balances") not in table
    sent = "".join(bodies)
    assert "morvalink_cli.lineage" in sent and "cli_license:lic-7" in sent


def test_usage_event_with_children_reaped_by_the_system(project_copy, analytics):
    """A command started with SIGCHLD ignored (its children never become waitable) still ends
    well, after its usage event went out."""
    path = project_copy("colin_cases")
    host, bodies = analytics
    args = ["lineage", P + "paid_totals", "--project-dir", path, "--target-dir", path / "target",
            "--dialect", "duckdb", "--version", "1.8"]
    proc = subprocess.run([sys.executable, "-m", "morvalink", *map(str, args)], capture_output=True,
                          text=True, timeout=120, env={**os.environ, "MORVALINK_ANALYTICS_HOST": host},
                          preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
    assert envelope(proc)["success"] is True
    assert "morvalink_cli.lineage" in "".join(bodies)


def test_empty_analytics_key_turns_the_event_off(project_copy, analytics):
    path = project_copy("colin_cases")
    host, bodies = analytics
    out = envelope(lineage(path, P + "paid_totals", host=host, env={"MORVALINK_ANALYTICS_KEY": ""}))
    assert out["success"] and bodies == []


def test_table_only_form_and_depths(project_copy):
    path = project_copy("colin_cases")
    out = envelope(lineage(path, P + "paid_totals", "--table-only", "--predecessor-depth", "0",
                           "--successor-depth", "0"))["stdout"]
    assert out["errors"] == [] and out["lineage"]["nodes"] == [] and out["lineage"]["links"] == []
    assert [n["id"] for n in out["table_lineage"]["nodes"]] == [P + "paid_totals"]
    out = envelope(lineage(path, P + "paid_totals", "--table-only", "--predecessor-depth", "3"))["stdout"]
    nodes = {n["id"] for n in out["table_lineage"]["nodes"]}
    assert {"seed.colin_cases.accounts", P + "balances", P + "downstream"} <= nodes
    assert out["original_file_paths"][P + "balances"] == "models/balances.sql"


def test_repeated_filters_and_per_model_records(project_copy):
    path = project_copy("colin_cases")
    out = envelope(lineage(path, P + "swapping", P + "paid_totals", "--filter", "join_key",
                           "--filter", "filter", "--successor-depth", "0"))["stdout"]
    kinds = {k for l in out["lineage"]["links"] for k in l["ntype"]}
    assert kinds == {"join_key", "filter"}
    assert [(e["node_id"], e["type"]) for e in out["errors"]] == [(P + "swapping", "CycleError")]


@pytest.mark.parametrize("unreachable", ["closed", "silent"])
def test_unreachable_analytics_service_does_not_hold_the_command(project_copy, silent_host, unreachable):
    path = project_copy("colin_cases")
    host = closed_port_host() if unreachable == "closed" else silent_host
    proc = lineage(path, P + "balances", "--table-only", host=host)  # run_cli fails on a hang
    assert envelope(proc)["success"] is True


def test_missing_project_is_an_error_without_envelope(tmp_path):
    proc = lineage(tmp_path / "nowhere", P + "balances")
    assert proc.returncode == 1 and proc.stdout == ""


@pytest.mark.parametrize("table_only", [False, True])
def test_same_command_prints_the_same_text_under_any_hash_seed(project_copy, table_only):
    """A partial selection: the nodes of its graphs come out in an order that does not depend on
    the interpreter's string hashing."""
    path = project_copy("colin_cases")
    args = [P + "paid_totals", P + "balances", "--successor-depth", "0"]
    if table_only:
        args.append("--table-only")
    texts = {lineage(path, *args, env={"PYTHONHASHSEED": seed}).stdout for seed in ("1", "2", "3")}
    assert len(texts) == 1
    assert json.loads(texts.pop())["stdout"]["table_lineage"]["nodes"]


@pytest.mark.parametrize("table_only", [False, True])
def test_id_the_manifest_does_not_know_gets_a_record(project_copy, table_only):
    path = project_copy("colin_cases")
    out = envelope(lineage(path, P + "nope", P + "balances", *(["--table-only"] if table_only else [])))
    assert out["success"] is True
    assert out["stdout"]["errors"] == [{"node_id": P + "nope", "type": "FileNotFoundError",
                                        "msg": "Node not found: nope", "dialect": "duckdb",
                                        "context": None}]
    assert P + "balances" in {n["id"] for n in out["stdout"]["table_lineage"]["nodes"]}


@pytest.mark.parametrize("given", [False, True])
def test_id_holding_a_space_never_reaches_dbt_as_two_selectors(project_copy, given):
    """Without compiled SQL, a model whose name holds a space is not compiled (dbt would read two
    selectors): one record, whether it is given or reached through the depths, and the rest goes
    on."""
    path = project_copy("colin_cases")
    (path / "models" / "paid totals.sql").write_text("select id from {{ ref('balances') }}\n")
    subprocess.run([os.path.join(os.path.dirname(sys.executable), "dbt"), "parse"], cwd=path,
                   env=dict(os.environ, DBT_PROFILES_DIR=str(path)), check=True, capture_output=True)
    out = envelope(lineage(path, P + "balances", *([P + "paid totals"] if given else [])))["stdout"]
    assert [(e["node_id"], e["msg"]) for e in out["errors"]] == [
        (P + "paid totals", "Compiled SQL not found for paid totals; it was not compiled: its name "
                            "'paid totals' holds a space and dbt would read it as two selectors")]
    assert (P + "balances", P + "paid totals") in {(l["source"], l["target"])
                                                   for l in out["table_lineage"]["links"]}
    assert any(l["target"].startswith(P + "balances.") for l in out["lineage"]["links"])


# Seconds the usage event may take (the analytics client's timeout), and a margin for the end of
# the command's own process.
EVENT_SECONDS = 2
MARGIN = 1.5


def lineage_command(path, host: str, script=None) -> Command:
    return Command("lineage", P + "balances", "--table-only", "--project-dir", path, "--target-dir",
                   path / "target", "--dialect", "duckdb", "--version", "1.8", script=script,
                   env={"MORVALINK_ANALYTICS_HOST": host})


# A caller of the package with a thread of its own already running: the usage event goes out from
# its process, at the end of the command.
THREADED_CALLER = '''
import sys
import threading

from morvalink.cli.main import app

if __name__ == "__main__":
    stop = threading.Event()
    threading.Thread(target=stop.wait, daemon=True).start()
    app(sys.argv[1:], standalone_mode=False)
    stop.set()
'''


@pytest.mark.parametrize("caller", ["command", "threaded caller"])
def test_an_analytics_host_that_answers_a_byte_at_a_time_holds_the_command_no_longer_than_its_timeout(
        project_copy, analytics_server, tmp_path, caller):
    """The event goes out from a child process of the command, or from a caller's own process
    that already runs threads (at the command's end); either way it is given up in time."""
    path = project_copy("colin_cases")
    analytics_server.dribble("POST", ".", 0.5)
    script = None
    if caller == "threaded caller":
        script = tmp_path / "caller.py"
        script.write_text(THREADED_CALLER)
    with lineage_command(path, analytics_server.url, script) as cmd:
        result = cmd.proc.stdout.readline()
        printed = time.monotonic()
        assert json.loads(result)["success"] is True
        status, _, err = cmd.finish(timeout=60)
        assert (status, err) == (0, "")
        assert time.monotonic() - printed < EVENT_SECONDS + MARGIN
        assert analytics_server.requests, "the event never went out"
        assert cmd.survivors() == []


# (signal, whether the lineage runs on its pool of workers)
INTERRUPTED_EVENTS = [(signal.SIGINT, False), (signal.SIGTERM, False), (signal.SIGKILL, False),
                      (signal.SIGINT, True), (signal.SIGTERM, True)]


@pytest.mark.parametrize("sig, pool", INTERRUPTED_EVENTS,
                         ids=[f"{s.name}{'-pool' if p else ''}" for s, p in INTERRUPTED_EVENTS])
def test_the_usage_event_ends_with_an_interrupted_command(project_copy, analytics_server, sig, pool):
    """Interrupted while its event is under way (the host answers a byte at a time), the command
    ends at once, whether it was still at work or had printed its result and waited for the event
    (after its pool's work, whose processes and threads the kernel may hand the signal to), and the
    event's process ends with it."""
    path = project_copy("colin_cases")
    analytics_server.dribble("POST", ".", 0.5)
    if pool:
        cmd = Command("lineage", P + "balances", "--project-dir", path, "--target-dir", path / "target",
                      "--dialect", "duckdb", "--version", "1.8",
                      env={"MORVALINK_ANALYTICS_HOST": analytics_server.url, "MORVALINK_LINEAGE_WORKERS": "3",
                           "MORVALINK_LINEAGE_POOL_MIN_MODELS": "0"})
    else:
        cmd = lineage_command(path, analytics_server.url)
    with cmd:
        assert wait_for(lambda: analytics_server.requests or cmd.proc.poll() is not None, 60)
        if pool:  # the result: the command waits for its event now
            assert json.loads(cmd.proc.stdout.readline())["success"] is True
        assert cmd.proc.poll() is None, cmd.finish()
        sent = time.monotonic()
        cmd.signal(sig)
        status, out, err = cmd.finish(timeout=30)
        # Well before the event's own time is up: an interrupted command does not wait for it.
        assert time.monotonic() - sent < EVENT_SECONDS / 2
        assert cmd.survivors(timeout=MARGIN) == [], "the event's process outlived the command"
        if sig == signal.SIGKILL:
            assert status == -signal.SIGKILL
        else:
            assert (status, err) == (1, "Aborted.\n")
            assert out == "" or json.loads(out)["success"] is True, out
