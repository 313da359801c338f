"""Local stand-ins for the services the CI commands talk to: GitHub's REST API (as far as the CI
bot uses it), the Morvalink cloud service, the log-shipping service and the analytics service of
the usage event. Each listens on 127.0.0.1
on a port the OS picks, records every request, and can be told to answer one request with an
error, to dribble its answers a byte at a time, to lose a request on its way, or to call back
before it answers."""
from __future__ import annotations

import email.parser
import email.policy
import json
import re
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlencode, urlsplit

import pytest


@dataclass
class Recorded:
    method: str
    path: str
    query: dict
    headers: dict
    body: bytes

    def json(self):
        return json.loads(self.body or b"null")


@dataclass
class _Match:
    """The requests with `method` whose path matches `pattern`: every one, or only the nth."""
    method: str
    pattern: str
    nth: int | None = None
    interval: float = 0.0
    seen: int = 0

    def takes(self, rec: Recorded) -> bool:
        if self.method != rec.method or not re.search(self.pattern, rec.path):
            return False
        self.seen += 1
        return self.nth is None or self.seen == self.nth


@dataclass
class _Failure:
    method: str
    pattern: str
    nth: int
    status: int
    body: bytes
    seen: int = 0


class _StandIn:
    """An HTTP server in a thread; subclasses answer through `route`."""

    def __init__(self):
        self.requests: list[Recorded] = []
        self._failures: list[_Failure] = []
        self._dribbles: list[_Match] = []
        self._losses: list[_Match] = []
        self._hooks: list[tuple[str, str, object]] = []
        self._lock = threading.Lock()
        stand_in = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _handle(self):
                parts = urlsplit(self.path)
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                rec = Recorded(self.command, parts.path, parse_qs(parts.query), dict(self.headers), body)
                with stand_in._lock:
                    stand_in.requests.append(rec)
                    hooks = [h for m, pat, h in stand_in._hooks if m == rec.method and re.search(pat, rec.path)]
                for hook in hooks:
                    hook(rec)
                with stand_in._lock:
                    lost = any([loss.takes(rec) for loss in stand_in._losses])
                if lost:
                    self._hold()
                    return
                with stand_in._lock:
                    failure = stand_in._failure_for(rec)
                    if failure is None:
                        status, payload, headers = stand_in.route(rec)
                    else:
                        status, payload, headers = failure.status, failure.body, {"Content-Type": "application/json"}
                    dribbles = [d for d in stand_in._dribbles if d.takes(rec)]
                    interval = dribbles[0].interval if dribbles else None
                if isinstance(payload, (dict, list)):
                    payload = json.dumps(payload).encode()
                    headers = {"Content-Type": "application/json", **headers}
                if interval is not None:
                    self._dribble(status, headers, payload, interval)
                    return
                self.send_response(status)
                for key, value in headers.items():
                    self.send_header(key, value)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            def _hold(self):
                """No answer: the connection stays open until the client hangs up."""
                self.close_connection = True
                try:
                    while self.rfile.read1(1):
                        pass
                except OSError:
                    pass

            def _dribble(self, status, headers, payload, interval):
                """Status line, headers (padded) and body, one byte every `interval` seconds, until
                the client hangs up."""
                head = [f"HTTP/1.1 {status} OK", *(f"{k}: {v}" for k, v in headers.items()),
                        f"X-Padding: {'.' * 4000}", f"Content-Length: {len(payload)}", "", ""]
                self.close_connection = True
                try:
                    for byte in "\r\n".join(head).encode() + payload:
                        self.wfile.write(bytes([byte]))
                        time.sleep(interval)
                except OSError:
                    pass

            do_GET = do_POST = do_PATCH = do_PUT = do_DELETE = _handle

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}"
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    def fail(self, method: str, pattern: str, nth: int = 1, status: int = 500, body: dict | None = None):
        """Answers the nth request with `method` whose path matches `pattern` with `status`."""
        self._failures.append(_Failure(method, pattern, nth, status,
                                       json.dumps(body or {"message": "stand-in failure"}).encode()))

    def dribble(self, method: str, pattern: str, interval: float = 0.5, nth: int | None = None):
        """Answers every request with `method` whose path matches `pattern` (or only the nth) a
        byte at a time, one every `interval` seconds: the service has done what was asked, each
        read gets data well within any read timeout, the whole answer takes the better part of an
        hour."""
        self._dribbles.append(_Match(method, pattern, nth, interval))

    def lose(self, method: str, pattern: str, nth: int = 1):
        """The nth request with `method` whose path matches `pattern` is lost on its way: it is
        recorded, the service never acts on it, and no answer comes."""
        self._losses.append(_Match(method, pattern, nth))

    def on_request(self, method: str, pattern: str, hook):
        """Calls `hook(recorded)` on every matching request before it is answered."""
        self._hooks.append((method, pattern, hook))

    def _failure_for(self, rec: Recorded):
        for failure in self._failures:
            if failure.method == rec.method and re.search(failure.pattern, rec.path):
                failure.seen += 1
                if failure.seen == failure.nth:
                    return failure
        return None

    def close(self):
        self._server.shutdown()
        self._server.server_close()

    def route(self, rec: Recorded):  # pragma: no cover - replaced
        raise NotImplementedError


# ---- GitHub -----------------------------------------------------------------------------------

BOT_LOGIN = "github-actions[bot]"

# The GitHub App whose installation token a GitHub Actions job holds: the creator of every check run
# made with that token.
ACTIONS_APP = {"id": 15368, "slug": "github-actions", "node_id": "MDM6QXBwMTUzNjg=", "name": "GitHub Actions",
               "owner": {"login": "github", "id": 9919, "type": "Organization"},
               "external_url": "https://help.github.com/en/actions", "html_url": "https://github.com/apps/github-actions"}


@dataclass
class CheckRun:
    id: int
    name: str
    head_sha: str
    status: str
    conclusion: str | None = None
    output: dict = field(default_factory=dict)
    history: list = field(default_factory=list)
    app: dict = field(default_factory=lambda: dict(ACTIONS_APP))


class GitHubStandIn(_StandIn):
    """The REST endpoints of one repository's pull requests, issues comments and check runs."""

    def __init__(self, owner="acme", repo="shop", number=7, head_sha="abc123", prefix=""):
        self.owner, self.repo, self.number, self.head_sha = owner, repo, number, head_sha
        self.prefix = prefix  # "/api/v3" serves the API the way GitHub Enterprise does
        self.comments: list[dict] = []
        self.check_runs: dict[int, CheckRun] = {}
        # the GitHub App behind each token; any other token is the Actions app's
        self.apps_by_token: dict[str, dict] = {}
        self._next_id = 100
        super().__init__()

    # What the runner's event file holds for a pull_request event.
    def event_payload(self) -> dict:
        pr_url = f"{self.api_url}/repos/{self.owner}/{self.repo}/pulls/{self.number}"
        return {"action": "synchronize", "number": self.number,
                "pull_request": {"number": self.number, "url": pr_url, "_links": {"self": {"href": pr_url}},
                                 "head": {"sha": self.head_sha}}}

    @property
    def api_url(self) -> str:
        return self.url + self.prefix

    def add_comment(self, body: str, login: str) -> dict:
        self._next_id += 1
        cid = self._next_id
        comment = {"id": cid, "body": body, "user": {"login": login, "id": 1, "type": "User"},
                   "url": f"{self.api_url}/repos/{self.owner}/{self.repo}/issues/comments/{cid}",
                   "html_url": f"https://github.invalid/c/{cid}"}
        self.comments.append(comment)
        return comment

    def add_check_run(self, name: str, status: str = "queued", conclusion: str | None = None,
                      app: dict | None = None, head_sha: str | None = None) -> CheckRun:
        """A check run made by someone else (another app, an earlier job) before the test."""
        self._next_id += 1
        run = CheckRun(self._next_id, name, head_sha or self.head_sha, status, conclusion,
                       app=dict(app or ACTIONS_APP))
        self.check_runs[run.id] = run
        return run

    def _app_of(self, rec: Recorded) -> dict:
        token = rec.headers.get("Authorization", "").removeprefix("token ")
        return self.apps_by_token.get(token, ACTIONS_APP)

    def _check_run_json(self, run: CheckRun) -> dict:
        return {"id": run.id, "name": run.name, "head_sha": run.head_sha, "status": run.status,
                "conclusion": run.conclusion, "output": run.output, "app": run.app,
                "url": f"{self.api_url}/repos/{self.owner}/{self.repo}/check-runs/{run.id}"}

    def _list_check_runs(self, rec: Recorded, ref: str):
        """The check runs of a commit (a SHA, or the pull request's branch) as GitHub lists them:
        by `check_name`, `status` and `app_id`; with `filter` "latest" (the default) only the most
        recent run of each name of each app; newest first, `per_page` (at most 100, 30 by default)
        a page, the other pages named in the Link header."""
        q = {k: v[0] for k, v in rec.query.items()}
        sha = self.head_sha if ref == "feature" else ref
        runs = [r for r in self.check_runs.values() if r.head_sha == sha]
        if "check_name" in q:
            runs = [r for r in runs if r.name == q["check_name"]]
        if "status" in q:
            runs = [r for r in runs if r.status == q["status"]]
        if "app_id" in q:
            runs = [r for r in runs if str(r.app["id"]) == q["app_id"]]
        if q.get("filter", "latest") == "latest":
            newest: dict[tuple, CheckRun] = {}
            for run in runs:
                key = (run.app["id"], run.name)
                if key not in newest or run.id > newest[key].id:
                    newest[key] = run
            runs = list(newest.values())
        runs.sort(key=lambda r: r.id, reverse=True)
        per_page = min(int(q.get("per_page", 30)), 100)
        page = int(q.get("page", 1))
        headers = {}
        if page * per_page < len(runs):
            headers["Link"] = f'<{self.url}{rec.path}?{urlencode({**q, "page": page + 1})}>; rel="next"'
        chunk = runs[(page - 1) * per_page:page * per_page]
        return 200, {"total_count": len(runs), "check_runs": [self._check_run_json(r) for r in chunk]}, headers

    def route(self, rec: Recorded):
        base = f"/repos/{self.owner}/{self.repo}"
        if not rec.path.startswith(self.prefix + "/"):
            return 404, {"message": "Not Found"}, {}
        p = rec.path[len(self.prefix):]
        if not rec.headers.get("Authorization", "").startswith("token "):
            return 401, {"message": "Requires authentication"}, {}
        if rec.method == "GET" and p == f"{base}/pulls/{self.number}":
            return 200, {"id": 1, "number": self.number, "state": "open",
                         "url": f"{self.api_url}{base}/pulls/{self.number}",
                         "head": {"sha": self.head_sha, "ref": "feature"},
                         "base": {"sha": "000", "ref": "main"}}, {}
        if rec.method == "GET" and p == f"{base}/issues/{self.number}":
            return 200, {"id": 2, "number": self.number, "url": f"{self.api_url}{base}/issues/{self.number}",
                         "comments_url": f"{self.api_url}{base}/issues/{self.number}/comments"}, {}
        if p == f"{base}/issues/{self.number}/comments":
            if rec.method == "GET":
                return 200, list(self.comments), {}
            if rec.method == "POST":
                return 201, self.add_comment(rec.json()["body"], BOT_LOGIN), {}
        m = re.fullmatch(rf"{base}/issues/comments/(\d+)", p)
        if m and rec.method == "PATCH":
            for comment in self.comments:
                if comment["id"] == int(m.group(1)):
                    comment["body"] = rec.json()["body"]
                    return 200, comment, {}
            return 404, {"message": "Not Found"}, {}
        if p == f"{base}/check-runs" and rec.method == "POST":
            data = rec.json()
            self._next_id += 1
            run = CheckRun(self._next_id, data["name"], data["head_sha"], data.get("status", "queued"),
                           app=dict(self._app_of(rec)))
            run.history.append(data)
            self.check_runs[run.id] = run
            return 201, self._check_run_json(run), {}
        m = re.fullmatch(rf"{base}/check-runs/(\d+)", p)
        if m and rec.method == "PATCH":
            run = self.check_runs.get(int(m.group(1)))
            if run is None:
                return 404, {"message": "Not Found"}, {}
            app_id = self._app_of(rec)["id"]
            if run.app["id"] != app_id:   # only the app that made a run may change it
                return 403, {"message": f"Invalid app_id `{app_id}` - check run can only be modified by "
                                        "the GitHub App that created it.",
                             "documentation_url": "https://docs.github.com/rest/checks/runs#update-a-check-run"}, {}
            data = rec.json()
            run.history.append(data)
            run.status = data.get("status", run.status)
            run.conclusion = data.get("conclusion", run.conclusion)
            if "output" in data:
                run.output = data["output"]
            return 200, self._check_run_json(run), {}
        m = re.fullmatch(rf"{base}/commits/([^/]+)/check-runs", p)
        if m and rec.method == "GET":
            return self._list_check_runs(rec, m.group(1))
        return 404, {"message": "Not Found"}, {}

    def runs_by_name(self) -> dict[str, CheckRun]:
        return {run.name: run for run in self.check_runs.values()}


# ---- the cloud service --------------------------------------------------------------------------

class CloudStandIn(_StandIn):
    """Workflow runs, artifact upload, latest and by-id artifact download."""

    def __init__(self, token="cloud-token"):
        self.token = token
        self.workflow_runs: list[dict] = []
        self.uploads: list[dict] = []
        self.latest_override: bytes | None = None
        super().__init__()

    def route(self, rec: Recorded):
        if rec.method == "POST" and rec.path == "/workflow/run":
            self.workflow_runs.append(rec.json())
            return 201, {"id": len(self.workflow_runs)}, {}
        if rec.method == "POST" and rec.path == "/ci/job/artifacts":
            fields = _multipart(rec)
            if fields.get("token") != self.token:
                return 401, {"detail": "bad token"}, {}
            self.uploads.append(fields)
            return 200, {"id": len(self.uploads), "ref": fields["ref"], "org_id": fields["org_id"]}, {}
        if rec.method == "GET" and rec.path.startswith("/ci/job/artifacts/"):
            if rec.query.get("token") != [self.token]:
                return 401, b"bad token", {}
            key = rec.path.rsplit("/", 1)[1]
            if key == "latest":
                if self.latest_override is not None:
                    return 200, self.latest_override, {"Content-Type": "application/zip"}
                org = rec.query.get("org_id", [""])[0]
                mine = [u for u in self.uploads if u["org_id"] == org]
                if not mine:
                    return 404, b"no artifacts for this organisation", {}
                return 200, mine[-1]["artifacts_zip_file"], {"Content-Type": "application/zip"}
            if key.isdigit() and 0 < int(key) <= len(self.uploads):
                return 200, self.uploads[int(key) - 1]["artifacts_zip_file"], {"Content-Type": "application/zip"}
            return 404, b"no such artifact", {}
        return 404, {"detail": "Not Found"}, {}


# ---- log shipping -------------------------------------------------------------------------------

class LogStandIn(_StandIn):
    """Takes every batch of log records the shipping client sends."""

    def route(self, rec: Recorded):
        return 202, {}, {}


# ---- analytics ----------------------------------------------------------------------------------

class AnalyticsStandIn(_StandIn):
    """Takes every batch of usage events the analytics client sends."""

    def route(self, rec: Recorded):
        return 200, {"status": 1}, {}


def _multipart(rec: Recorded) -> dict:
    head = f"Content-Type: {rec.headers['Content-Type']}\r\n\r\n".encode()
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + rec.body)
    fields = {}
    for part in msg.iter_parts():
        name = part.get_param("name", header="content-disposition")
        payload = part.get_payload(decode=True)
        if part.get_filename():
            fields[name] = payload
            fields[name + ":filename"] = part.get_filename()
        else:
            fields[name] = payload.decode()
    fields["_order"] = [p.get_param("name", header="content-disposition") for p in msg.iter_parts()]
    return fields


@pytest.fixture
def github_server():
    server = GitHubStandIn()
    yield server
    server.close()


@pytest.fixture
def cloud_server():
    server = CloudStandIn()
    yield server
    server.close()


@pytest.fixture
def log_server():
    server = LogStandIn()
    yield server
    server.close()


@pytest.fixture
def analytics_server():
    server = AnalyticsStandIn()
    yield server
    server.close()


def command_env(env: dict, drop=()) -> dict:
    """`env` over this process's environment, the variables named in `drop` removed, log shipping
    off (unless `env` turns it on) and outside services out of reach."""
    import os
    full = {k: v for k, v in os.environ.items() if k not in drop}
    full.update({"MORVALINK_LOG_TOKEN": "", "DO_NOT_TRACK": "1", "DBT_SEND_ANONYMOUS_USAGE_STATS": "false"})
    full.update({k: v for k, v in env.items() if k not in drop})
    return full


def run_command(*args, cwd, env: dict, drop=(), timeout: float = 600):
    """`python -m morvalink ARGS` in the environment of command_env, run to its end."""
    import subprocess
    import sys
    return subprocess.run([sys.executable, "-m", "morvalink", *map(str, args)], cwd=cwd, env=command_env(env, drop),
                          capture_output=True, text=True, timeout=timeout)


def start_command(*args, cwd, env: dict, drop=()):
    """`python -m morvalink ARGS` started in the environment of command_env; the caller waits."""
    import subprocess
    import sys
    return subprocess.Popen([sys.executable, "-m", "morvalink", *map(str, args)], cwd=cwd, env=command_env(env, drop),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
