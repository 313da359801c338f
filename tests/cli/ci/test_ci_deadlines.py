"""Each request of `ci` to the cloud service and to GitHub ends by its deadline, retries included,
also when the service sends its answer a byte at a time (every read gets data well within the read
timeout; the whole answer would take the better part of an hour)."""
from __future__ import annotations

import pytest

from cli.ci.conftest import CI_JOB_DROPS, built_slim, ci_job_env, slim, zip_dir  # noqa: F401
from stand_ins import cloud_server, github_server, run_command  # noqa: F401

# A run that is held past its deadline fails the test at this bound instead of hanging the suite.
BOUND = 240


@pytest.mark.parametrize("method, path, message", [
    ("POST", "/workflow/run", "Could not reach the cloud service to record the workflow run: "
                              "The cloud service did not answer in full within 2.0 seconds (MORVALINK_CLOUD_TIMEOUT)"),
    ("GET", "/latest$", "CI Failed: The cloud service did not answer in full within 2.0 seconds"),
])
def test_a_dribbling_cloud_service(github_server, cloud_server, tmp_path, method, path, message):
    cloud_server.dribble(method, path)
    env = ci_job_env(github_server, cloud_server, tmp_path / "pr", tmp_path / "work", MORVALINK_CLOUD_TIMEOUT="2")
    proc = run_command("ci", "--org-id", "o", "--github-token", "gh", "--token", cloud_server.token,
                       cwd=tmp_path / "work", env=env, drop=CI_JOB_DROPS, timeout=BOUND)
    assert proc.returncode == 1 and message in proc.stdout, proc.stdout + proc.stderr
    assert cloud_server.token not in proc.stdout + proc.stderr


def test_a_dribbling_github(slim, github_server, cloud_server, tmp_path):
    main, pr = slim
    cloud_server.latest_override = zip_dir(main / "target")
    github_server.dribble("GET", r"/pulls/7$")
    env = ci_job_env(github_server, cloud_server, pr, tmp_path / "work", MORVALINK_GITHUB_TIMEOUT="2")
    proc = run_command("ci", "--org-id", "o", "--github-token", "gh", "--token", cloud_server.token,
                       cwd=tmp_path / "work", env=env, drop=CI_JOB_DROPS, timeout=BOUND)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert ("CI Failed: GitHub did not answer in full within 2.0 seconds, retries included "
            "(MORVALINK_GITHUB_TIMEOUT)") in proc.stdout.splitlines()
    assert github_server.check_runs == {}


# A caller's own timer around a cloud request: the earlier of the caller's alarm and the request's
# deadline comes first, each through its own handler, and a caller's alarm that is later than the
# request goes on with the time it has left afterwards.
NESTED_ALARM = """
import json, signal, sys, time
from morvalink.cloud.api import MorvalinkCloudAPI

class CallerAlarm(Exception):
    pass

fired = []
def on_alarm(signum, frame):
    fired.append(time.monotonic() - start)
    raise CallerAlarm()

signal.signal(signal.SIGALRM, on_alarm)
start = time.monotonic()
signal.setitimer(signal.ITIMER_REAL, float(sys.argv[1]))
outcome = None
try:
    MorvalinkCloudAPI("org", "tok").get_latest_artifacts()
except CallerAlarm:
    outcome = "caller alarm"
except Exception as e:
    outcome = type(e).__name__
request_ended = time.monotonic() - start
if not fired:  # the caller's later alarm still to come: wait for it
    try:
        time.sleep(30)
    except CallerAlarm:
        pass
print(json.dumps({"outcome": outcome, "request_ended": request_ended, "fired": fired}))
"""


@pytest.mark.parametrize("caller_alarm, request_deadline, outcome", [
    (1, 4, "caller alarm"),   # the caller's alarm is the earlier: it fires on time, inside the request
    (4, 1, "Timeout"),        # the request's deadline is the earlier; the caller's alarm still fires later
])
def test_a_callers_own_alarm_around_a_request(cloud_server, caller_alarm, request_deadline, outcome):
    import json
    import subprocess
    import sys
    cloud_server.dribble("GET", "/latest$")
    env = {"MORVALINK_CLOUD_API_URL": cloud_server.url, "MORVALINK_CLOUD_TIMEOUT": str(request_deadline)}
    from stand_ins import command_env
    proc = subprocess.run([sys.executable, "-c", NESTED_ALARM, str(caller_alarm)], env=command_env(env),
                          capture_output=True, text=True, timeout=BOUND)
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout)
    assert got["outcome"] == outcome
    # each fired through its own path, the earlier one first and well before the later one's time
    assert got["request_ended"] < max(caller_alarm, request_deadline) - 1
    assert len(got["fired"]) == 1 and caller_alarm - 0.5 < got["fired"][0] < caller_alarm + 1.5


# A caller whose own alarm re-arms itself from its handler (signal.alarm, or setitimer) around a
# request that runs to its deadline: every tick comes on time while the deadline is armed. A
# handler of SIGALRM set outside Python (here libc's getpid, a harmless one) with a repeating timer
# of its own stays in place, and its timer runs on, through the request.
REARMING_ALARM = """
import ctypes, json, signal, sys, time
from morvalink.cloud.api import MorvalinkCloudAPI

mode, period = sys.argv[1], float(sys.argv[2])
ticks = []

def arm():
    if mode == "alarm":
        signal.alarm(int(period))
    else:
        signal.setitimer(signal.ITIMER_REAL, period)

def on_alarm(signum, frame):
    ticks.append(time.monotonic())
    arm()

libc = ctypes.CDLL(None, use_errno=True)
libc.signal.restype = ctypes.c_void_p
libc.signal.argtypes = [ctypes.c_int, ctypes.c_void_p]
c_handler = ctypes.cast(libc.getpid, ctypes.c_void_p).value
if mode == "c-handler":
    libc.signal(signal.SIGALRM, c_handler)
    signal.setitimer(signal.ITIMER_REAL, period, period)
else:
    signal.signal(signal.SIGALRM, on_alarm)
    arm()
start = time.monotonic()
try:
    MorvalinkCloudAPI("org", "tok").get_latest_artifacts()
    outcome = "answered"
except Exception as e:
    outcome = type(e).__name__
seconds = time.monotonic() - start
kept = None
if mode == "c-handler":
    kept = libc.signal(signal.SIGALRM, c_handler) == c_handler and signal.getitimer(signal.ITIMER_REAL)[1] == period
signal.signal(signal.SIGALRM, signal.SIG_IGN)
signal.setitimer(signal.ITIMER_REAL, 0)
print(json.dumps({"outcome": outcome, "seconds": seconds, "ticks": len(ticks), "kept": kept}))
"""


@pytest.mark.parametrize("mode, period", [("alarm", 1), ("setitimer", 0.25), ("c-handler", 0.25)])
def test_a_callers_rearming_alarm_keeps_firing_during_a_request(cloud_server, mode, period):
    import json
    import subprocess
    import sys
    from stand_ins import command_env
    cloud_server.dribble("GET", "/latest$")
    env = command_env({"MORVALINK_CLOUD_API_URL": cloud_server.url, "MORVALINK_CLOUD_TIMEOUT": "4"})
    proc = subprocess.run([sys.executable, "-c", REARMING_ALARM, mode, str(period)], env=env,
                          capture_output=True, text=True, timeout=BOUND)
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout)
    assert got["outcome"] == "Timeout", got
    if mode == "c-handler":
        assert got["kept"] is True
    else:
        # one tick per period of the request's time, give or take the last one
        assert got["ticks"] >= int(got["seconds"] / period) - 1, got
