"""The logger: standard output, log shipping to a local stand-in, and exit behaviour."""
import http.server
import json
import logging
import os
import socket
import subprocess
import sys
import threading

import msgpack
import pytest

import logtail
from morvalink.cli.lib.logger import Logger

SHARED = "morvalink.cli.lib.logger"


@pytest.fixture
def no_shipping(monkeypatch):
    monkeypatch.setenv("MORVALINK_LOG_TOKEN", "")


@pytest.fixture
def collector():
    """A stand-in for the log-shipping service on 127.0.0.1 that keeps every batch it receives."""
    batches = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers["Content-Length"]))
            batches.append((self.headers["Authorization"], msgpack.unpackb(body)))
            self.send_response(202)
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{server.server_address[1]}", batches
    server.shutdown()


def run_python(code, **env):
    full = dict(os.environ, **env)
    return subprocess.run([sys.executable, "-c", code], env=full, capture_output=True, text=True,
                          timeout=120)


def test_lines_on_stdout_once_per_record(no_shipping, capsys):
    first = Logger(org="a")
    second = Logger(org="b")
    first.info("Hydrating dev environment...")
    second.error("failed")
    assert capsys.readouterr().out == "Hydrating dev environment...\nfailed\n"
    shared = logging.getLogger(SHARED)
    assert first.logger is second.logger is shared
    assert first.org == "a" and shared.level == logging.INFO and shared.propagate is False


def test_empty_token_means_no_shipping_handler(no_shipping):
    handlers = Logger(org="x").logger.handlers
    assert [type(h) for h in handlers] == [logging.StreamHandler]


def test_shipping_handler_first_then_stdout(monkeypatch):
    monkeypatch.setenv("MORVALINK_LOG_ENDPOINT", "http://127.0.0.1:9")
    monkeypatch.delenv("MORVALINK_LOG_TOKEN", raising=False)
    handlers = Logger(org="x").logger.handlers
    assert len(handlers) == 2
    assert isinstance(handlers[0], logtail.LogtailHandler)
    assert handlers[0].host == "http://127.0.0.1:9"
    assert len(handlers[0].source_token) == 24 and handlers[0].source_token.isalnum()
    assert type(handlers[1]) is logging.StreamHandler


def test_exception_writes_the_trace(no_shipping, capsys):
    log = Logger(org="x")
    try:
        raise ValueError("bad value")
    except ValueError:
        log.exception("it broke")
    log.exception("nothing wrong")
    log.error("plain")
    out = capsys.readouterr().out
    assert out.startswith("it broke\nTraceback (most recent call last):\n")
    assert "ValueError: bad value\nnothing wrong\nNoneType: None\nplain\n" in out


def test_debug_records_are_dropped(no_shipping, capsys):
    Logger(org="x")
    logging.getLogger(SHARED).debug("hidden")
    assert capsys.readouterr().out == ""


def test_no_record_reaches_the_root_logger(no_shipping, capsys, caplog):
    Logger(org="x").info("only here")
    assert capsys.readouterr().out == "only here\n"
    assert not [r for r in caplog.records if r.name == SHARED]


def test_context_is_left_when_logging_fails(no_shipping):
    log = Logger(org="x")

    def refuse(record):
        raise RuntimeError("filter failed")

    log.logger.addFilter(refuse)
    try:
        with pytest.raises(RuntimeError):
            log.info("never")
    finally:
        log.logger.removeFilter(refuse)
    assert logtail.context.extras == []


@pytest.mark.parametrize("code, message, org", [
    # the newest logger's organisation goes with its records
    ("Logger(org='')\nlog = Logger(org='acme')\nlog.info('Hydrating dev environment...')\n",
     "Hydrating dev environment...", "acme"),
    # an older logger ships with its own organisation
    ("old = Logger(org='')\nLogger(org='acme')\nold.info('[artifacts] zipping artifacts...')\n",
     "[artifacts] zipping artifacts...", ""),
])
def test_records_are_shipped_with_their_logger_organisation(collector, code, message, org):
    url, batches = collector
    code = "from morvalink.cli.lib.logger import Logger\n" + code
    proc = run_python(code, MORVALINK_LOG_ENDPOINT=url, MORVALINK_LOG_TOKEN="tok123")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == message + "\n"
    records = [r for _, batch in batches for r in batch]
    assert {auth for auth, _ in batches} == {"Bearer tok123"}
    assert [(r["message"], r["context"]["org"]) for r in records] == [(message, {"id": org})]


def test_unreachable_service_does_not_hold_up_exit():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
    code = ("from morvalink.cli.lib.logger import Logger\n"
            "Logger(org='acme').info('still printed')\n")
    # Without a bounded exit the upload retries would keep the interpreter alive for minutes.
    proc = run_python(code, MORVALINK_LOG_ENDPOINT=f"http://127.0.0.1:{closed}",
                      MORVALINK_LOG_TOKEN="tok123")
    assert proc.returncode == 0
    assert proc.stdout.startswith("still printed\n")
