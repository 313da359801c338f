"""The worker pools of `lineage` and of the warehouse checks, in real processes: a signal at any moment
of a pool's life ends the command on time with "Aborted." alone and leaves no process, no query and
no temporary file; the command waits neither for a worker that cannot finish its clean-up within its
grace nor for one that died; a child forked from a caller of the package after a pool ran starts its
own, and a fork held open while a pool runs does not keep that pool alive once the caller is killed."""
from __future__ import annotations

import json
import os
import signal
import sys
import time
from pathlib import Path

import pytest

from conftest import PYTHONS, ROOT
from sessions import Command, wait_for

from ..preview.conftest import cli_env, project_args
from ..preview.test_interrupt import on_server, running, slow_models, temporary_files

sys.path.insert(0, str(ROOT / "bench"))
import gen_project  # noqa: E402  (the benchmark's generator of synthetic projects)

# An interrupted run ends within this many seconds of its first signal: the workers get the grace
# (4 s) to cancel their queries and clean up (then they are killed), the caller waits for them a
# little longer, and a busy machine gets room on top.
ENDS_WITHIN = 60
# The lineage pool forced on, with three workers.
LINEAGE_POOL = {"MORVALINK_LINEAGE_WORKERS": "3", "MORVALINK_LINEAGE_POOL_MIN_MODELS": "0"}
# preview: as many nodes whose query sleeps, one worker each.
SLOW_NODES = 3
# Seconds between the signals of one run.
SIGNAL_GAP = 0.05


def fork_servers(cmd: Command) -> set[int]:
    command = cmd.command_pids()
    return {pid for pid, parent, line in cmd.processes()
            if parent in command and "multiprocessing.forkserver" in line}


def pool_workers(cmd: Command) -> int:
    """How many processes the command's fork server has forked."""
    servers = fork_servers(cmd)
    return sum(1 for _, parent, _ in cmd.processes() if parent in servers)


class Lineage:
    """`lineage` of every model of the generated project, on its pool of three workers."""

    workers = 3

    def __init__(self, request):
        self.project = request.getfixturevalue("generated_project")
        self.ids = gen_project.model_ids(self.project)

    def args(self) -> list:
        depth = str(len(self.ids))
        return ["lineage", *self.ids, "--project-dir", self.project, "--target-dir",
                self.project / "target", "--dialect", "duckdb", "--version", "1.8",
                "--predecessor-depth", depth, "--successor-depth", depth]

    def env(self) -> dict:
        return {"MORVALINK_ANALYTICS_KEY": "", "DBT_PROFILES_DIR": str(self.project), **LINEAGE_POOL}

    def preparing(self, cmd: Command) -> bool:
        return bool(fork_servers(cmd))

    def starting(self, cmd: Command) -> bool:
        return pool_workers(cmd) > 0

    def working(self, cmd: Command) -> bool:
        return pool_workers(cmd) >= self.workers

    def left_behind(self) -> list:
        return []


class Preview:
    """`preview` of nodes whose query sleeps for ten minutes, on the PostgreSQL pool (a worker for
    each); `fast` nodes instead answer at once."""

    workers = SLOW_NODES

    def __init__(self, request, fast: bool = False):
        self.cluster = request.getfixturevalue("pg_cluster")
        self.project = request.getfixturevalue("pg_project")
        if fast:
            self.marker, self.nodes = None, ["model.pgshop.customers", "model.pgshop.big_orders"]
        else:
            self.marker, self.nodes = slow_models(self.project, SLOW_NODES)

    def args(self) -> list:
        self.started = time.time()
        return ["preview", *self.nodes, *project_args(self.project, "postgres")]

    def env(self) -> dict:
        return cli_env(self.project)

    def preparing(self, cmd: Command) -> bool:
        # The fork server starts first thing: the moment is the nodes' compile (dbt writes its log).
        log = self.project / "logs" / "dbt.log"
        return bool(fork_servers(cmd)) and log.exists() and log.stat().st_mtime > self.started

    def starting(self, cmd: Command) -> bool:
        # Every worker has started: the pool library ignores SIGINT while it starts each one (with
        # the fork server that protects nothing), so a Ctrl-C sent to the command alone then is lost.
        return pool_workers(cmd) >= self.workers

    def working(self, cmd: Command) -> bool:
        return running(self.cluster, self.marker) == len(self.nodes)

    def left_behind(self) -> list:
        """Queries of ours still running on the server, and the checks' temporary files."""
        gone = wait_for(lambda: running(self.cluster, self.marker) == 0, 30)
        return ([] if gone else [f"queries of {self.marker}"]) + temporary_files(self.project)


COMMANDS = {"lineage": Lineage, "preview": Preview}

# The moments of a pool's life at which the signals come: its fork server has started and the
# command prepares the work (reads compiled SQL, or compiles the nodes), its workers start (they
# load their state, or make their copy of the project), and the work runs in every worker.
MOMENTS = {
    "preparing": lambda command, cmd: command.preparing(cmd),
    "workers": lambda command, cmd: command.starting(cmd),
    "work": lambda command, cmd: command.working(cmd),
}

ALL_MOMENTS = ("preparing", "workers", "work")
# (command, signal, moments, count): at each moment, `count` signals SIGNAL_GAP apart. Whatever
# comes after the first one arrives while the command cleans up.
INTERRUPTIONS = [
    ("lineage", signal.SIGINT, ALL_MOMENTS, 1),
    ("lineage", signal.SIGTERM, ALL_MOMENTS, 1),
    ("lineage", signal.SIGHUP, ALL_MOMENTS, 1),
    ("lineage", signal.SIGTERM, ALL_MOMENTS, 2),
    ("lineage", signal.SIGINT, ("work",), 2),
    ("lineage", signal.SIGHUP, ("workers",), 2),
    ("lineage", signal.SIGQUIT, ALL_MOMENTS, 1),
    ("preview", signal.SIGINT, ALL_MOMENTS, 1),
    ("preview", signal.SIGTERM, ALL_MOMENTS, 1),
    ("preview", signal.SIGHUP, ALL_MOMENTS, 1),
    ("preview", signal.SIGTERM, ALL_MOMENTS, 2),
    ("preview", signal.SIGINT, ("work",), 2),
    ("preview", signal.SIGHUP, ("workers",), 2),
    ("preview", signal.SIGQUIT, ("preparing", "work"), 1),
]
# On CPython 3.11 as well (the pool library's objects differ there): a few of the same.
INTERRUPTIONS_311 = [
    ("lineage", signal.SIGINT, ("workers", "work"), 1),
    ("preview", signal.SIGTERM, ("preparing", "work"), 1),
]


@pytest.mark.parametrize("name, sig, moment, count, version", [
    pytest.param(name, sig, moment, count, version,
                 id=f"{name}-{sig.name}-{moment}-x{count}" + ("" if version == "3.10" else f"-py{version}"))
    for rows, version in ((INTERRUPTIONS, "3.10"), (INTERRUPTIONS_311, "3.11"))
    for name, sig, moments, count in rows for moment in moments])
def test_interrupted_pool_ends_clean(request, name, sig, moment, count, version):
    command = COMMANDS[name](request)
    reached = MOMENTS[moment]
    python = PYTHONS[version]()
    # A run whose work ends before the signals reach it is repeated.
    for _ in range(3):
        with Command(*command.args(), env=command.env(), python=python) as cmd:
            wait_for(lambda: reached(command, cmd) or cmd.proc.poll() is not None, 180, step=0.01)
            for i in range(count):
                if i:
                    time.sleep(SIGNAL_GAP)
                cmd.signal(sig)
            status, out, err = cmd.finish(timeout=ENDS_WITHIN)
            if status == 0:
                continue
            assert (status, out, err.strip()) == (1, "", "Aborted."), err
            assert cmd.survivors() == []
            assert cmd.leftovers() == []
            assert command.left_behind() == []
            return
    pytest.fail(f"the {name} always ended before the signal came")


def test_worker_that_cannot_clean_up_ends_after_its_grace(request):
    """A worker told to stop whose query cannot be cancelled (the server takes no new connection:
    its postmaster is stopped, while the queries' own backends run on) is killed once its grace has
    passed: the command does not wait for the server and ends, its pool gone with it."""
    command = Preview(request)
    postmaster = int((command.cluster.data / "postmaster.pid").read_text().split()[0])
    with Command(*command.args(), env=command.env()) as cmd:
        wait_for(lambda: command.working(cmd) or cmd.proc.poll() is not None, 180, step=0.01)
        os.kill(postmaster, signal.SIGSTOP)
        try:
            cmd.signal(signal.SIGTERM)
            status, out, err = cmd.finish(timeout=ENDS_WITHIN)
            assert cmd.survivors() == [] and cmd.leftovers() == []
        finally:
            os.kill(postmaster, signal.SIGCONT)
        # What the killed workers had not cleaned up yet is left (their queries, the resource
        # tracker's report of their semaphores); the command ends as interrupted.
        assert (status, out, err.splitlines()[0]) == (1, "", "Aborted."), err
    stop_queries(command.cluster, command.marker)


def stop_queries(cluster, marker: str) -> None:
    on_server(cluster, "select count(pg_terminate_backend(pid)) from pg_stat_activity "
              "where query like %s and pid <> pg_backend_pid()", f"%{marker}%")


def test_worker_killed_ends_the_lineage(request):
    """A worker that ends before its answer (here killed) ends the command with a failure envelope at
    once: nothing waits for it, and the other workers end too."""
    command = Lineage(request)
    for _ in range(3):
        with Command(*command.args(), env=command.env()) as cmd:
            wait_for(lambda: command.working(cmd) or cmd.proc.poll() is not None, 180, step=0.01)
            servers = fork_servers(cmd)
            workers = [pid for pid, parent, _ in cmd.processes() if parent in servers]
            if not workers:
                continue
            os.kill(workers[0], signal.SIGKILL)
            status, out, err = cmd.finish(timeout=ENDS_WITHIN)
            if json.loads(out)["success"]:
                continue  # that worker had already answered for its last models
            assert (status, json.loads(out)) == (0, {
                "success": False, "stdout": "",
                "stderr": "A worker process of the pool ended before its work was done (exit code -9)"})
            assert cmd.survivors() == [] and cmd.leftovers() == []
            return
    pytest.fail("the lineage always ended before the worker was killed")


# A caller of the package (with the main-script guard that any process pool not forking the caller
# asks for): `after` runs a command, forks, and runs it again in the child; `during` runs it and,
# when SIGUSR2 comes, forks a child that sleeps.
CALLER = '''
import os
import json
import os
import signal
import sys
import time
import traceback

from morvalink.cli.main import app


def run(args, out_path):
    saved = sys.stdout
    with open(out_path, "w") as out:
        sys.stdout = out
        try:
            app(args, standalone_mode=False)
        finally:
            sys.stdout = saved


def fork_and_sleep(out_dir):
    if os.fork() == 0:
        with open(os.path.join(out_dir, "fork.pid.tmp"), "w") as f:
            f.write(str(os.getpid()))
        os.rename(os.path.join(out_dir, "fork.pid.tmp"), os.path.join(out_dir, "fork.pid"))
        while True:
            time.sleep(60)


if __name__ == "__main__":
    mode, out_dir, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    if mode == "during":
        signal.signal(signal.SIGUSR2, lambda *_: fork_and_sleep(out_dir))
    run(args, os.path.join(out_dir, "parent.json"))
    if mode == "after":
        pid = os.fork()
        if pid == 0:
            status = 0
            try:
                run(args, os.path.join(out_dir, "child.json"))
            except BaseException:
                traceback.print_exc()
                status = 1
            sys.exit(status)
        _, status = os.waitpid(pid, 0)
        sys.exit(os.waitstatus_to_exitcode(status))
'''


@pytest.fixture
def caller(tmp_path) -> Path:
    script = tmp_path / "caller.py"
    script.write_text(CALLER)
    return script


@pytest.mark.parametrize("version", PYTHONS)
@pytest.mark.parametrize("name", ["lineage", "preview"])
def test_child_forked_after_a_pool_starts_its_own(request, caller, tmp_path, name, version):
    command = COMMANDS[name](request, **({"fast": True} if name == "preview" else {}))
    with Command("after", tmp_path, *command.args(), env=command.env(), script=caller,
                 python=PYTHONS[version]()) as cmd:
        status, out, err = cmd.finish()
        assert status == 0, err
        parent = (tmp_path / "parent.json").read_text()
        assert '"success": true' in parent
        assert (tmp_path / "child.json").read_text() == parent
        # The child's pool, fork server and resource tracker were its own, and ended with it.
        assert cmd.survivors() == [] and cmd.leftovers() == []


@pytest.mark.parametrize("version", PYTHONS)
@pytest.mark.parametrize("name", ["lineage", "preview"])
def test_fork_held_open_does_not_keep_the_pool(request, caller, tmp_path, name, version):
    command = COMMANDS[name](request)
    python = PYTHONS[version]()
    for _ in range(3):
        with Command("during", tmp_path, *command.args(), env=command.env(), script=caller,
                     python=python) as cmd:
            wait_for(lambda: command.working(cmd) or cmd.proc.poll() is not None, 180, step=0.01)
            cmd.signal(signal.SIGUSR2)
            if not wait_for(lambda: (tmp_path / "fork.pid").exists() or cmd.proc.poll() is not None, 60):
                pytest.fail("no fork")
            if cmd.proc.poll() is not None:
                continue  # the work ended before the fork
            fork = int((tmp_path / "fork.pid").read_text())
            cmd.signal(signal.SIGKILL)
            cmd.proc.wait()
            # The workers, the fork server and the resource tracker end; the fork lives on.
            others = lambda: [p for p in cmd.processes() if p[0] != fork]  # noqa: E731
            wait_for(lambda: not others(), ENDS_WITHIN)
            assert others() == []
            assert [p[0] for p in cmd.processes()] == [fork]
            assert command.left_behind() == []
            return
    pytest.fail(f"the {name} always ended before the fork")
