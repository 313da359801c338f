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
