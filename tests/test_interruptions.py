"""Every interruption ends the command on time and clean. One table of commands on real dbt, each
interrupted at a moment of its start-up, its work or its clean-up by SIGINT, SIGTERM, SIGHUP or
SIGQUIT, to the process or to its whole group, once or as a schedule (a second signal in quick
succession or as the command gives its signals back, Ctrl-Z and `fg`, a cancelled GitHub Actions
job): each run ends within its bound with status 1 and only "Aborted." on standard error, leaving no
process, no temporary file and no half-written artifact behind, also where a library holds the
command's process and never comes back; `ci` completes its check runs as cancelled and drops its CI
schema all the same; a warehouse check of several PostgreSQL nodes leaves no query of its own."""
from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest

from cli.ci.conftest import (CI_JOB_DROPS, built_slim, built_slim14, ci_job_env, copies, slim_ci_args,  # noqa: F401
                             zip_dir)
from conftest import PYTHONS, duckdb_schemas
from interruptions import HOLDING_PYTHON_MODEL, SLOW_PYTHON_MODEL, Run, Sig, artifacts_whole
from stand_ins import cloud_server, command_env, github_server  # noqa: F401

# Seconds from the first signal to the end of the command: a step that the interruption reached gets
# 4 seconds to return, then the command's own clean-ups run. `ci`'s clean-up also completes its
# check runs and drops its schema with dbt.
BOUND = {"dbt run": 10, "slim-ci": 10, "ci": 30, "describe": 10, "preview": 10, "lineage": 10}
# Where a library holds the command's process, only the program's supervisor can end it: the grace
# and the time of the clean-ups (8 s) after the first interruption, and a margin.
HELD_BOUND = 12


class Scenario:
    """A command ready to start, and the moment its model runs. `script` runs it from a Python
    program that imports the package and calls the command (no supervisor), `python` on another
    interpreter."""

    def __init__(self, command: str, args, cwd, env: dict, model_marker: Path, after=None):
        self.command, self.args, self.cwd, self.env, self.model_marker = command, args, cwd, env, model_marker
        self.after = after or (lambda result: None)
        self.script: Path | None = None
        self.python = sys.executable

    def model_running(self) -> bool:
        return self.model_marker.exists()


# A program that imports the package and calls the command line with its own arguments; its work
# is guarded, as a caller of a pool that does not fork must guard it.
CALLER = """
from morvalink.cli.main import app

if __name__ == "__main__":
    app()
"""


def called_from_a_script(make, tmp_path) -> Scenario:
    scenario = make(tmp_path)
    scenario.script = tmp_path / "caller.py"
    scenario.script.write_text(CALLER)
    return scenario


def dbt_run(request, tmp_path, model: str = SLOW_PYTHON_MODEL) -> Scenario:
    root = request.getfixturevalue("project_copy")("proj_shop")
    (root / "models" / "slow.py").write_text(model)
    marker = tmp_path / "model-started"
    env = command_env({"DBT_PROFILES_DIR": str(root), "SLOW_MODEL_MARKER": str(marker)}, drop=("DBT_TARGET_PATH",))
    args = ["dbt", "run", "-s", "slow", "--project-dir", root, "--target-dir", root / "target",
            "--dialect", "duckdb", "--version", "1.8"]

    def after(result):
        assert artifacts_whole(root / "target") == []
    return Scenario("dbt run", args, root, env, marker, after)


def slim_ci(request, tmp_path) -> Scenario:
    main, pr = copies(request.getfixturevalue("built_slim"), tmp_path / "w")
    (pr / "models" / "slow.py").write_text(SLOW_PYTHON_MODEL)
    marker = tmp_path / "model-started"
    env = command_env({"SLOW_MODEL_MARKER": str(marker)}, drop=("DBT_PROFILES_DIR", "DBT_TARGET_PATH"))
    warehouse = main.parent / "warehouse.duckdb"

    def after(result):
        # the build's schema is the pull request's own; the profiles stay as they were
        assert b"schema: main" in (pr / "profiles.yml").read_bytes()
        assert "main" in duckdb_schemas(warehouse)
    return Scenario("slim-ci", slim_ci_args(main, pr, "pr_i"), pr, env, marker, after)


def ci(request, tmp_path, version: str = "1.8") -> Scenario:
    github, cloud = request.getfixturevalue("github_server"), request.getfixturevalue("cloud_server")
    built = request.getfixturevalue("built_slim14" if version == "1.4" else "built_slim")
    main, pr = copies(built, tmp_path / "w")
    (pr / "models" / "slow.py").write_text(SLOW_PYTHON_MODEL)
    cloud.latest_override = zip_dir(main / "target")
    marker = tmp_path / "model-started"
    extra = {"SLOW_MODEL_MARKER": str(marker), "MORVALINK_GITHUB_TOKEN": "gh", "MORVALINK_CLOUD_TOKEN": cloud.token,
             "DBT_VERSION": version}
    if version == "1.4":
        # dbt 1.4 runs as the `dbt` program of its own environment; the adapter check of `ci` finds
        # its release line through a distribution record of that version ahead of the installed one.
        record = tmp_path / "dbt14-record" / "dbt_duckdb-1.4.2.dist-info"
        record.mkdir(parents=True)
        (record / "METADATA").write_text("Metadata-Version: 2.1\nName: dbt-duckdb\nVersion: 1.4.2\n")
        extra["PYTHONPATH"] = str(record.parent)
        extra["PATH"] = f"{request.getfixturevalue('dbt14_bin')}{os.pathsep}{os.environ['PATH']}"
    work = tmp_path / "work"
    env = command_env(ci_job_env(github, cloud, pr, work, **extra),
                      drop=[d for d in CI_JOB_DROPS if "TOKEN" not in d])
    warehouse = main.parent / "warehouse.duckdb"
    schema = f"morvalink_ci_{github.owner}_{github.repo}_{github.number}"

    def after(result):
        runs = github.runs_by_name()
        assert runs and all((r.status, r.conclusion) == ("completed", "cancelled") for r in runs.values()), runs
        assert "Deleting ci schema in database..." in result.stdout.splitlines()
        assert schema not in duckdb_schemas(warehouse)
    return Scenario("ci", ["ci", "--org-id", "org1"], work, env, marker, after)


def describe_pg(request, tmp_path) -> Scenario:
    """`describe` of four PostgreSQL nodes: its pool's workers start while the fork server still
    imports dbt, and the pool library ignores SIGINT while it starts each one."""
    from cli.preview.conftest import cli_env, project_args
    project = request.getfixturevalue("pg_project")
    nodes = ["model.pgshop.customers", "model.pgshop.big_orders", "model.pgshop.orders_view",
             "model.pgshop.stg_orders"]
    env = command_env(cli_env(project), drop=("DBT_TARGET_PATH",))
    return Scenario("describe", ["describe", *nodes, *project_args(project, "postgres")], project, env,
                    tmp_path / "never")


def preview_frozen(request, tmp_path) -> Scenario:
    """`preview` of one PostgreSQL model whose query sleeps, reached through a proxy that freezes
    once the query runs: neither the query nor its cancel ever comes back, and the command's process
    waits in the database driver for good."""
    from cli.preview.conftest import cli_env, project_args
    from cli.preview.test_interrupt import on_server, running, slow_models, temporary_files
    from interruptions import FreezingProxy
    cluster, project = request.getfixturevalue("pg_cluster"), request.getfixturevalue("pg_project")
    proxy = FreezingProxy(cluster.host, cluster.port)
    request.addfinalizer(proxy.close)
    profile = (project / "profiles.yml").read_text()
    (project / "profiles.yml").write_text(profile.replace(f"port: {cluster.port}", f"port: {proxy.port}"))
    marker, nodes = slow_models(project, 1)
    env = command_env(cli_env(project), drop=("DBT_TARGET_PATH",))

    def frozen() -> bool:
        if running(cluster, marker) == 1:
            proxy.freeze()
        return proxy.frozen.is_set()

    def after(result):
        assert temporary_files(project) == []
        on_server(cluster, "select count(pg_terminate_backend(pid)) from pg_stat_activity where query like %s "
                  "and pid <> pg_backend_pid()", f"%{marker}%")
    scenario = Scenario("preview", ["preview", *nodes, *project_args(project, "postgres")], project, env,
                        tmp_path / "never", after)
    scenario.model_running = frozen
    return scenario


def preview_sleeping(request, tmp_path, python: str = "3.10", count: int = 2) -> Scenario:
    """`preview` of PostgreSQL models whose queries sleep for ten minutes: the pool's workers start
    while the fork server imports dbt, and no query of the command may stay running."""
    from cli.preview.conftest import cli_env, project_args
    from cli.preview.test_interrupt import running, slow_models, temporary_files
    cluster, project = request.getfixturevalue("pg_cluster"), request.getfixturevalue("pg_project")
    marker, nodes = slow_models(project, count)
    env = command_env(cli_env(project), drop=("DBT_TARGET_PATH",))

    def after(result):
        from interruptions import wait_for
        wait_for(lambda: running(cluster, marker) == 0, "the queries to be cancelled", limit=5)
        assert temporary_files(project) == []
    scenario = Scenario("preview", ["preview", *nodes, *project_args(project, "postgres")], project, env,
                        tmp_path / "never", after)
    scenario.python = PYTHONS[python]()
    scenario.queries_running = lambda: running(cluster, marker) == count
    return scenario


def lineage_pool(request, tmp_path) -> Scenario:
    """`lineage` of a few hundred models on its pool of workers."""
    project = request.getfixturevalue("generated_project")
    import gen_project  # on the path once the project is made
    ids = gen_project.model_ids(project)
    env = command_env({"DBT_PROFILES_DIR": str(project), "MORVALINK_ANALYTICS_KEY": "",
                       "MORVALINK_LINEAGE_WORKERS": "3", "MORVALINK_LINEAGE_POOL_MIN_MODELS": "0"},
                      drop=("DBT_TARGET_PATH",))
    args = ["lineage", *ids, "--project-dir", project, "--target-dir", project / "target", "--dialect", "duckdb",
            "--version", "1.8", "--predecessor-depth", str(len(ids))]
    return Scenario("lineage", args, project, env, tmp_path / "never")


def describe_swallowed(request, tmp_path) -> Scenario:
    """`describe` on DuckDB where a library turns the interruption into an error of its own
    (tests/fixtures/swallowing: as Python 3.10 does with one raised while a class is made), which the
    command would report as its failure."""
    root = request.getfixturevalue("project_copy")("proj_shop")
    marker = tmp_path / "swallowing"
    env = command_env({"DBT_PROFILES_DIR": str(root), "SWALLOW_MARKER": str(marker), "SWALLOW_AT": "catalog.json",
                       "PYTHONPATH": str(SWALLOWING)},
                      drop=("DBT_TARGET_PATH",))
    args = ["describe", "model.shop.customers", "--project-dir", root, "--target-dir", root / "target",
            "--dialect", "duckdb", "--version", "1.8"]

    def after(result):
        assert result.stdout == "" and artifacts_whole(root / "target") == []
    return Scenario("describe", args, root, env, marker, after)


SWALLOWING = Path(__file__).parent / "fixtures" / "swallowing"


def preview_swallowed(request, tmp_path) -> Scenario:
    """`preview` of three sleeping PostgreSQL models where a library swallows the interruption as
    the command reads the manifest, before it compiles and starts its pool: the command starts none
    of its queries after it."""
    scenario = preview_sleeping(request, tmp_path, count=3)
    scenario.model_marker = tmp_path / "swallowing"
    scenario.env.update(SWALLOW_MARKER=str(scenario.model_marker), SWALLOW_HOW="swallow",
                        PYTHONPATH=str(SWALLOWING))
    return scenario


def preview_running(request, tmp_path) -> Scenario:
    """`preview` of three PostgreSQL models once the pool's three queries run."""
    scenario = preview_sleeping(request, tmp_path, count=3)
    scenario.model_running = scenario.queries_running
    return scenario


def dbt_run_unprintable(request, tmp_path) -> Scenario:
    """`dbt run` where the command line's framework cannot print its "Aborted.": the interruption
    cut an import of the libraries it prints with in two (tests/fixtures/swallowing)."""
    scenario = dbt_run(request, tmp_path)
    scenario.env.update(BROKEN_IMPORT="rich.markdown", PYTHONPATH=str(SWALLOWING))
    return scenario


SCENARIOS = {"dbt run": dbt_run, "slim-ci": slim_ci, "ci": ci, "ci 1.4": lambda r, t: ci(r, t, "1.4"),
             "dbt run held": lambda r, t: dbt_run(r, t, HOLDING_PYTHON_MODEL), "describe": describe_pg,
             "preview frozen": preview_frozen, "describe swallowed": describe_swallowed,
             "preview": preview_sleeping, "preview 3.11": lambda r, t: preview_sleeping(r, t, "3.11"),
             # the same from a script that calls the command itself
             "dbt run script": lambda r, t: called_from_a_script(lambda p: dbt_run(r, p), t),
             "describe script": lambda r, t: called_from_a_script(lambda p: describe_pg(r, p), t),
             "lineage script": lambda r, t: called_from_a_script(lambda p: lineage_pool(r, p), t),
             "preview swallowed": preview_swallowed, "preview 3": preview_running,
             "dbt run unprintable": dbt_run_unprintable}

# (command, moment, signals, seconds between them): "start-up" is a second after the start, "model" is
# while the model runs (dbt waits for it), "grace" sends the second signal in the middle of the grace
# that the first gave the model, "clean-up" sends it once the clean-up's own dbt run has started.
# SIGQUIT (Ctrl-\) is one more interruption.
CASES = [
    ("dbt run", "start-up", ("SIGINT",), 0),
    ("dbt run", "start-up", ("SIGHUP", "SIGHUP"), 0.05),
    ("dbt run", "model", ("SIGTERM",), 0),
    ("dbt run", "model", ("SIGINT", "SIGINT"), 0.05),
    ("dbt run", "grace", ("SIGHUP", "SIGTERM"), 2),
    ("slim-ci", "start-up", ("SIGTERM", "SIGTERM"), 0.05),
    ("slim-ci", "model", ("SIGHUP",), 0),
    ("slim-ci", "model", ("SIGINT", "SIGTERM"), 0.05),
    ("ci", "model", ("SIGINT", "SIGTERM"), 0.05),
    ("ci", "clean-up", ("SIGTERM", "SIGHUP"), 0),
    ("ci 1.4", "clean-up", ("SIGINT", "SIGTERM"), 0),
    ("dbt run", "model", ("SIGQUIT",), 0),
    ("slim-ci", "model", ("SIGQUIT",), 0),
]


@pytest.mark.parametrize("command, moment, signals, gap", CASES,
                         ids=[f"{c}-{m}-{'+'.join(s)}" for c, m, s, _ in CASES])
def test_an_interrupted_command_ends_on_time_and_clean(request, tmp_path, command, moment, signals, gap):
    scenario = SCENARIOS[command](request, tmp_path)
    run = Run(scenario.args, cwd=scenario.cwd, env=scenario.env, tmp_path=tmp_path, script=scenario.script,
              python=scenario.python)
    before_second = None
    if moment == "start-up":
        wait_seconds(run, 1.0)
    else:
        wait_until(run, scenario.model_running, "the model to run")
    if moment == "clean-up":
        # the clean-up's dbt run (in process on dbt 1.8, a `dbt` child on 1.4) drops the CI schema
        # with a macro of its own, written into the project while it runs
        macros = Path(scenario.env["DBT_ROOT_PATH"]) / "macros"
        before_second = lambda: any(macros.glob("delete_schema*.morvalink.sql"))  # noqa: E731
    result = run.interrupt(signals, gap, before_second=before_second)
    result.assert_clean(BOUND[scenario.command])
    if moment != "start-up":
        scenario.after(result)


# (command, moment, schedule, bound from the first signal): "first" is as soon as the program has
# split off the process its command runs in (its first instant under the package's control), "fork
# server" once the pool's fork server imports what its workers need, "workers" as the pool library
# starts the workers (with SIGINT ignored in the command's process, unless the command holds the
# interruption back instead). Ctrl-Z is SIGSTOP here, and `fg` SIGCONT, to the group.
G = True
SCHEDULES = [
    # a library holds the command's process: it never runs a handler again, or never comes back
    # from a warehouse that stopped answering
    ("dbt run held", "model", (Sig("SIGINT"),), HELD_BOUND),
    ("dbt run held", "model", (Sig("SIGTERM", group=G),), HELD_BOUND),
    ("preview frozen", "model", (Sig("SIGTERM"),), HELD_BOUND),
    # Ctrl-C, Ctrl-Z, then `fg` once the grace has passed; a stop of the program's process alone
    ("dbt run", "model", (Sig("SIGINT", group=G), Sig("SIGSTOP", 0.5, G), Sig("SIGCONT", 6.5, G)), 6.5 + BOUND["dbt run"]),
    ("slim-ci", "model", (Sig("SIGINT", group=G), Sig("SIGSTOP", 0.5, G), Sig("SIGCONT", 6.5, G)), 6.5 + BOUND["slim-ci"]),
    ("dbt run", "model", (Sig("SIGTERM"), Sig("SIGSTOP", 0.5), Sig("SIGCONT", 6.5)), 6.5 + BOUND["dbt run"]),
    # a second signal about when the command gives its signals back, and two close together
    ("slim-ci", "model", (Sig("SIGINT"), Sig("SIGTERM", 4.1)), BOUND["slim-ci"]),
    ("slim-ci", "model", (Sig("SIGINT"), Sig("SIGTERM", 4.5)), BOUND["slim-ci"]),
    ("dbt run", "model", (Sig("SIGTERM"), Sig("SIGTERM", 4.3)), BOUND["dbt run"]),
    # SIGQUIT (Ctrl-\) to the whole group
    ("dbt run", "model", (Sig("SIGQUIT", group=G),), BOUND["dbt run"]),
    # a terminal that hangs up; Ctrl-C at a terminal
    ("slim-ci", "model", (Sig("SIGHUP", group=G),), BOUND["slim-ci"]),
    ("dbt run", "model", (Sig("SIGINT", group=G), Sig("SIGINT", 0.05, G)), BOUND["dbt run"]),
    # a cancelled GitHub Actions job: SIGINT, SIGTERM 7.5 s later, SIGKILL 2.5 s after that
    ("slim-ci", "model", (Sig("SIGINT"), Sig("SIGTERM", 7.5), Sig("SIGKILL", 10)), BOUND["slim-ci"]),
    ("ci", "model", (Sig("SIGINT"), Sig("SIGTERM", 7.5), Sig("SIGKILL", 10)), 10),
    # the first instant: every interruption the same
    ("dbt run", "first", (Sig("SIGINT"),), BOUND["dbt run"]),
    ("dbt run", "first", (Sig("SIGTERM"),), BOUND["dbt run"]),
    ("dbt run", "first", (Sig("SIGHUP", group=G),), BOUND["dbt run"]),
    ("dbt run", "first", (Sig("SIGINT", group=G),), BOUND["dbt run"]),
    # ... also to the command's process alone, before it has set its handlers
    ("dbt run", "first", (Sig("SIGTERM", command=True),), BOUND["dbt run"]),
    ("dbt run", "first", (Sig("SIGINT", command=True),), BOUND["dbt run"]),
    # the pool's workers start while the fork server imports dbt
    ("describe", "fork server", (Sig("SIGINT"),), BOUND["describe"]),
    ("describe", "fork server", (Sig("SIGINT", group=G),), BOUND["describe"]),
    # a library turns the interruption into an error of its own: the run is interrupted all the same
    ("describe swallowed", "model", (Sig("SIGINT"),), BOUND["describe"]),
    ("describe swallowed", "model", (Sig("SIGTERM", group=G),), BOUND["describe"]),
    # keys pressed at the command's terminal
    ("describe", "fork server", (Sig("CTRL-C"),), BOUND["describe"]),
    ("dbt run", "model", (Sig("CTRL-C"),), BOUND["dbt run"]),
    ("slim-ci", "model", (Sig("CTRL-C"), Sig("CTRL-C", 0.3)), BOUND["slim-ci"]),
    ("dbt run", "model", (Sig("CTRL-BACKSLASH"),), BOUND["dbt run"]),
    # two interruptions that arrive together, as a stopped group continues (the group's SIGINT and
    # the supervisor's SIGTERM): one interruption, with its grace (4 s) and clean-up, well before the
    # supervisor would kill the command (8 s after SIGCONT)
    ("dbt run", "model", (Sig("SIGSTOP", group=G), Sig("SIGINT", 0.05, G), Sig("SIGCONT", 1.05, G)), 1.05 + 6.5),
    # ... and within 2 ms of each other in a script that calls the command (no supervisor)
    ("dbt run script", "model", (Sig("SIGINT"), Sig("SIGTERM", 0.002)), BOUND["dbt run"]),
    ("dbt run script", "model", (Sig("SIGSTOP"), Sig("SIGINT", 0.05), Sig("SIGTERM", 0.052), Sig("SIGCONT", 1.05)),
     1.05 + BOUND["dbt run"]),
    # SIGINT to the command's process alone while the pool library starts the workers
    ("describe", "workers", (Sig("SIGINT", command=True),), BOUND["describe"]),
    ("preview", "workers", (Sig("SIGINT", command=True),), BOUND["preview"]),
    ("preview 3.11", "workers", (Sig("SIGINT", command=True),), BOUND["preview"]),
    # a script's Ctrl-C as its pool starts: no traceback of the fork server's, never a result
    ("describe script", "fork server", (Sig("CTRL-C"),), BOUND["describe"]),
    ("describe script", "fork server", (Sig("SIGINT", group=G),), BOUND["describe"]),
    ("lineage script", "fork server", (Sig("CTRL-C"),), BOUND["lineage"]),
    # a library swallows the interruption before the pool starts: no query starts after it
    ("preview swallowed", "model", (Sig("SIGINT"),), BOUND["preview"]),
    ("preview swallowed", "model", (Sig("SIGHUP", group=G),), BOUND["preview"]),
    # the command's process stopped alone, then SIGTERM: the supervisor kills it at its bound (8 s),
    # and the pool's workers still cancel their queries and remove their files
    ("preview 3", "model", (Sig("SIGSTOP", command=True), Sig("SIGTERM", 0.05)), HELD_BOUND),
    # the framework cannot print its "Aborted.": the command's own plain one stands for it
    ("dbt run unprintable", "model", (Sig("SIGINT"),), BOUND["dbt run"]),
    ("dbt run unprintable", "model", (Sig("SIGTERM", group=G),), BOUND["dbt run"]),
]


def schedule_id(command, moment, schedule) -> str:
    sent = "+".join(f"{s.name}{'@' + format(s.at, 'g') if s.at else ''}{'(group)' if s.group else ''}"
                    f"{'(command)' if s.command else ''}" for s in schedule)
    return f"{command}-{moment}-{sent}"


@pytest.mark.parametrize("command, moment, schedule, bound", SCHEDULES,
                         ids=[schedule_id(c, m, s) for c, m, s, _ in SCHEDULES])
def test_a_schedule_of_signals_ends_the_command_on_time_and_clean(request, tmp_path, command, moment, schedule, bound):
    scenario = SCENARIOS[command](request, tmp_path)
    run = Run(scenario.args, cwd=scenario.cwd, env=scenario.env, tmp_path=tmp_path,
              terminal=any(s.name.startswith("CTRL-") for s in schedule), script=scenario.script,
              python=scenario.python)
    if moment == "first":
        wait_until(run, lambda: command_process(run) is not None, "the command's process")
    elif moment == "fork server":
        wait_until(run, lambda: fork_server_of(run), "the pool's fork server")
    elif moment == "workers":
        wait_until(run, lambda: starting_workers(run), "the pool's workers to start")
    else:
        wait_until(run, scenario.model_running, "the model to run")
    result = run.interrupt(schedule)
    result.assert_clean(bound)
    if moment not in ("first", "fork server", "workers") or scenario.command == "preview":
        scenario.after(result)


def children(pid: int) -> list[tuple[int, str]]:
    found = []
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1]) == pid:
                found.append((int(entry.name), (entry / "cmdline").read_bytes().decode(errors="replace")))
        except (OSError, IndexError, ValueError):
            pass
    return found


def command_process(run: Run) -> int | None:
    """The process the program runs its command in (a script's own)."""
    try:
        return run.command_pid()
    except ProcessLookupError:
        return None


def fork_server_of(run: Run) -> bool:
    command = command_process(run)
    return command is not None and any("multiprocessing.forkserver" in cmd for _, cmd in children(command))


def starting_workers(run: Run) -> bool:
    """Whether the pool library starts its workers: it ignores SIGINT in the command's process
    meanwhile (or did not, and the first worker has started)."""
    command = command_process(run)
    if command is None:
        return False
    try:
        ignored = next(line for line in Path(f"/proc/{command}/status").read_text().splitlines()
                       if line.startswith("SigIgn:"))
    except (OSError, StopIteration):
        return False
    if int(ignored.split()[1], 16) & (1 << (2 - 1)):
        return True
    servers = [pid for pid, cmd in children(command) if "multiprocessing.forkserver" in cmd]
    return any(children(server) for server in servers)


def wait_seconds(run: Run, seconds: float) -> None:
    import time
    time.sleep(seconds)
    assert run.alive(), run.proc.communicate()


def wait_until(run: Run, condition, what: str) -> None:
    from interruptions import wait_for
    wait_for(lambda: condition() or not run.alive(), what)
    assert run.alive(), run.proc.communicate()


@pytest.mark.parametrize("moment", ["fork server", "workers", "result"])
def test_a_killed_supervisor_leaves_nothing_of_the_run(request, tmp_path, moment):
    """SIGKILL of the program (its supervisor) at any moment of a warehouse check on the pool, up to
    the command's own end after its result: the command and its processes end, and nothing of the
    run stays in the temporary folder or in the project."""
    from interruptions import processes_with, wait_for
    scenario = describe_pg(request, tmp_path)
    target = Path(scenario.cwd) / "target"
    before = sorted(p.name for p in target.iterdir())
    run = Run(scenario.args, cwd=scenario.cwd, env=scenario.env, tmp_path=tmp_path)
    if moment == "result":
        assert run.proc.stdout.readline(), run.proc.communicate()
    else:
        wait_until(run, {"fork server": lambda: fork_server_of(run), "workers": lambda: starting_workers(run)}[moment],
                   moment)
    run.proc.kill()
    run.proc.communicate()
    wait_for(lambda: not processes_with(run.marker), "the run's processes to end", limit=30)
    assert sorted(str(p.relative_to(run.tmp)) for p in run.tmp.rglob("*")) == []
    assert sorted(p.name for p in target.iterdir()) == before


# Early moments of a warehouse check, as the command imports dbt and opens the project (before its
# pool or any query has started): an interruption then is never lost, and the command starts no
# query after it. Libraries swallow one only in narrow windows of their imports (about 1 run in 60
# to 100 on a loaded machine), so there are 200 runs, each at a moment of its own in the window.
EARLY_SIGNALS = [Sig("SIGINT", group=G), Sig("SIGTERM", group=G), Sig("SIGHUP", group=G), Sig("SIGHUP"),
                 Sig("SIGTERM")]
EARLY_RUNS = 40


@pytest.mark.parametrize("run_number", range(EARLY_RUNS))
@pytest.mark.parametrize("sig", EARLY_SIGNALS, ids=lambda s: f"{s.name}{'(group)' if s.group else ''}")
def test_an_early_interruption_of_a_warehouse_check_is_never_lost(request, tmp_path, sig, run_number):
    import time
    scenario = preview_sleeping(request, tmp_path, count=3)
    run = Run(scenario.args, cwd=scenario.cwd, env=scenario.env, tmp_path=tmp_path)
    # 0.5 to 1.6 s after the start, a moment of its own for each run (the golden ratio's steps)
    time.sleep(0.5 + 1.1 * ((run_number * 0.6180339887 + EARLY_SIGNALS.index(sig) * 0.13) % 1.0))
    result = run.interrupt([sig])
    result.assert_clean(BOUND["preview"])
    scenario.after(result)


# A program that calls the command twice in its own process: once interrupted, then, with handlers
# of its own for the four signals, once to its normal end. After each call its handlers and signal
# mask are what they were before it, and its own handler hears its next Ctrl-C.
KEEPER = """
import json, os, signal, sys, time
from morvalink.cli.main import app

FOUR = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)


def state():
    return [signal.getsignal(s) for s in FOUR], signal.pthread_sigmask(signal.SIG_BLOCK, [])


def call(args):
    try:
        app(args)
    except SystemExit as e:
        return e.code
    return 0


if __name__ == "__main__":
    interrupted, plain = json.loads(sys.argv[1]), json.loads(sys.argv[2])
    before = state()
    status = call(interrupted)
    print("interrupted", status, state() == before, flush=True)
    heard = []
    for s in FOUR:
        signal.signal(s, lambda n, f: heard.append(n))
    own = state()
    status = call(plain)
    print("plain", status, state() == own, flush=True)
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(0.2)
    print("heard", heard, flush=True)
"""


def test_a_script_keeps_its_own_signal_handlers_after_each_call(request, tmp_path):
    import json
    import signal
    import subprocess
    from interruptions import wait_for
    scenario = dbt_run(request, tmp_path)
    script = tmp_path / "keeper.py"
    script.write_text(KEEPER)
    root = scenario.cwd
    plain = ["get", "dialect", "--project-dir", str(root), "--target-dir", str(root / "target"),
             "--dialect", "duckdb", "--version", "1.8"]
    proc = subprocess.Popen([sys.executable, str(script), json.dumps(list(map(str, scenario.args))),
                             json.dumps(plain)], cwd=root, env=scenario.env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        wait_for(lambda: scenario.model_running() or proc.poll() is not None, "the model to run")
        proc.send_signal(signal.SIGINT)
        Path(str(scenario.model_marker) + ".release").touch()  # the model's thread ends too
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
    lines = [line for line in out.splitlines() if not line.startswith("{")]
    assert lines == ["interrupted 1 True", "plain 0 True", "heard [2]"], out + err
