"""Interrupting a warehouse check on PostgreSQL: the query it waits for is cancelled, in the calling
process and in the pool's workers, and the pool leaves no process and no temporary file behind,
whichever signal ends the command."""
from __future__ import annotations

import os
import signal
import uuid

import pytest

from sessions import Command, wait_for

from .conftest import cli_env, project_args


def slow_models(project, count: int) -> tuple[str, list[str]]:
    """`count` models whose query sleeps for ten minutes, named after a marker of their own."""
    marker = "slow_" + uuid.uuid4().hex[:10]
    for i in range(count):
        (project / "models" / f"{marker}_{i}.sql").write_text(f"select pg_sleep(600) as {marker}\n")
    return marker, [f"model.pgshop.{marker}_{i}" for i in range(count)]


def on_server(cluster, sql: str, *params):
    """The first row of `sql` run on the cluster's database."""
    import psycopg2
    conn = psycopg2.connect(host=cluster.host, port=cluster.port, user=cluster.user,
                            dbname=cluster.database)
    try:
        with conn.cursor() as cur:
            cur.execute(sql, params)
            return cur.fetchone()
    finally:
        conn.close()


def running(cluster, marker: str) -> int:
    """How many queries holding `marker` the server is running."""
    return on_server(cluster, "select count(*) from pg_stat_activity where state = 'active' "
                     "and query like %s and pid <> pg_backend_pid()", f"%{marker}%")[0]


def preview_until_running(cluster, project, count: int) -> tuple[Command, str]:
    """`preview` of `count` slow models, once all their queries run on the server."""
    marker, nodes = slow_models(project, count)
    cmd = Command("preview", *nodes, *project_args(project, "postgres"), env=cli_env(project))
    if not wait_for(lambda: running(cluster, marker) == count or cmd.proc.poll() is not None, 180) \
            or cmd.proc.poll() is not None:
        with cmd:
            pytest.fail(f"the queries never ran: {cmd.finish()}")
    return cmd, marker


def temporary_files(project) -> list[str]:
    """The checks' temporary macros and result files in the project."""
    found = list((project / "macros").glob("*.morvalink.sql")) + list((project / "macros").glob(".*.tmp"))
    found += list((project / "target").glob("preview_*.json"))
    return sorted(p.name for p in found)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_interruption_cancels_the_query_of_the_calling_process(pg_cluster, pg_project, sig):
    cmd, marker = preview_until_running(pg_cluster, pg_project, 1)
    with cmd:
        cmd.signal(sig)
        # The query alone would go on for ten minutes.
        status, out, err = cmd.finish(timeout=60)
        assert (status, out) == (1, "") and err.strip().endswith("Aborted."), err
        assert wait_for(lambda: running(pg_cluster, marker) == 0, 30)
        assert cmd.survivors() == []
        assert temporary_files(pg_project) == [] and cmd.leftovers() == []


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP, signal.SIGKILL])
def test_pool_leaves_nothing_behind(pg_cluster, pg_project, sig):
    cmd, marker = preview_until_running(pg_cluster, pg_project, 2)
    with cmd:
        # The two queries run in the pool's two workers.
        assert len(cmd.processes()) >= 3
        cmd.signal(sig)
        status, out, err = cmd.finish(timeout=60)
        assert cmd.survivors() == []
        # The workers cancelled their queries and removed their macros and result files, also
        # when the command itself was killed.
        assert wait_for(lambda: running(pg_cluster, marker) == 0, 30)
        assert temporary_files(pg_project) == []
        if sig == signal.SIGKILL:
            assert status == -signal.SIGKILL
        else:
            assert (status, out) == (1, "") and err.strip().endswith("Aborted."), err
            assert cmd.leftovers() == []


def pool_started(cmd: Command) -> bool:
    """The pool's folder is there (in the command's temporary folder, or in the private one that
    the program gives its command there): its workers start now, before any query of theirs."""
    return any(cmd.tmp.glob("morvalink-pool-*")) or any(cmd.tmp.glob("*/morvalink-pool-*"))


# (the moment of the stop, the signal, sent to the command alone or to its whole process group)
STOPS = [("start", signal.SIGTERM, "process"), ("start", signal.SIGTERM, "group"),
         ("start", signal.SIGHUP, "group"), ("one", signal.SIGTERM, "process"),
         ("one", signal.SIGTERM, "group"), ("one", signal.SIGINT, "process"),
         ("all", signal.SIGINT, "group"), ("all", signal.SIGHUP, "process")]


@pytest.mark.parametrize("moment, sig, to", STOPS, ids=[f"{m}-{s.name}-{t}" for m, s, t in STOPS])
def test_a_stopped_pool_leaves_no_query_running(pg_cluster, pg_project, moment, sig, to):
    marker, nodes = slow_models(pg_project, 3)
    cmd = Command("preview", *nodes, *project_args(pg_project, "postgres"), env=cli_env(pg_project))
    with cmd:
        reached = {"start": lambda: pool_started(cmd), "one": lambda: running(pg_cluster, marker) >= 1,
                   "all": lambda: running(pg_cluster, marker) == 3}[moment]
        if not wait_for(lambda: reached() or cmd.proc.poll() is not None, 180) or cmd.proc.poll() is not None:
            pytest.fail(f"the moment never came: {cmd.finish()}")
        if to == "group":
            os.killpg(cmd.proc.pid, sig)
        else:
            cmd.signal(sig)
        status, out, err = cmd.finish(timeout=60)
        assert (status, out, err) == (1, "", "Aborted.\n")
        # Every query of the command was cancelled by its end (the server needs a moment to see a
        # cancelled backend idle).
        assert wait_for(lambda: running(pg_cluster, marker) == 0, 2), "a query of the command runs on"
        assert temporary_files(pg_project) == []
        assert cmd.survivors() == [] and cmd.leftovers() == []
