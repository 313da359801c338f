"""validate, preview and describe on a private PostgreSQL cluster: the worker pool against the
calling process, for growing node counts, directly and behind a proxy that adds network delay.

    .venv/bin/python bench/warehouse_bench.py [--sizes 2 4 8 12 20] [--rtt-ms 0 50]
                                              [--checks validate preview describe] [--repeat 1]

Each measurement is one whole command in a fresh process, from start to end: the pool road is
`python -m morvalink CHECK NODES...` itself (several nodes on PostgreSQL take the pool); the
calling-process road is the same project, compile and per-node checks run one after another in
one process. With a round trip of R ms, every byte between dbt and PostgreSQL passes a local proxy
that delays it by R/2 ms in each direction. Prints the wall time of both roads per node count and
the smallest node count from which the pool is faster. Nothing is asserted.

To measure another build of the package, put it first on PYTHONPATH (e.g. `make dev` in a checkout
of another commit, then PYTHONPATH=that/build/dev/pkg): the commands run here inherit it."""
from __future__ import annotations

import argparse
import asyncio
import json
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
from pg_cluster import PgCluster  # noqa: E402

DBT = str(Path(sys.executable).with_name("dbt"))
PROJECT = "wbench"
CHECKS = ("validate", "preview", "describe")


def write_project(dest: Path, n: int) -> None:
    (dest / "models").mkdir(parents=True)
    (dest / "seeds").mkdir()
    (dest / "macros").mkdir()
    (dest / "dbt_project.yml").write_text(
        f"name: {PROJECT}\nversion: '1.0'\nconfig-version: 2\nprofile: {PROJECT}\n"
        f"models:\n  {PROJECT}:\n    +materialized: table\n")
    rows = "\n".join(f"{i},c{i % 7},{i * 3 % 101}" for i in range(1, 2001))
    (dest / "seeds" / "raw.csv").write_text("id,customer,amount\n" + rows + "\n")
    for i in range(n):
        (dest / "models" / f"m{i:03d}.sql").write_text(
            f"select customer, sum(amount) + {i} as total, count(*) as orders\n"
            f"from {{{{ ref('raw') }}}}\nwhere amount > {i % 50}\ngroup by customer\n")


def write_profile(project: Path, cluster: PgCluster, port: int) -> None:
    text = cluster.profile(PROJECT, "bench", threads=8).replace(f"port: {cluster.port}", f"port: {port}")
    (project / "profiles.yml").write_text(text)


def dbt(project: Path, *args: str) -> None:
    env = dict(os.environ, DBT_PROFILES_DIR=str(project), DBT_SEND_ANONYMOUS_USAGE_STATS="false")
    subprocess.run([DBT, *args], cwd=project, env=env, check=True, capture_output=True)


# ---- the delaying proxy ---------------------------------------------------------------------

async def _pipe(reader, writer, delay: float) -> None:
    """Forwards what `reader` receives to `writer`, each chunk `delay` seconds after it came."""
    loop = asyncio.get_running_loop()
    queue: asyncio.Queue = asyncio.Queue()

    async def forward():
        while True:
            due, data = await queue.get()
            if data is None:
                break
            await asyncio.sleep(max(0.0, due - loop.time()))
            writer.write(data)
            await writer.drain()
        writer.close()

    sender = asyncio.create_task(forward())
    try:
        while True:
            data = await reader.read(65536)
            await queue.put((loop.time() + delay, data or None))
            if not data:
                break
    except ConnectionError:
        await queue.put((loop.time(), None))
    await sender


async def _serve(listen_port: int, target_port: int, delay: float, ready) -> None:
    async def handle(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(_pipe(client_reader, server_writer, delay),
                             _pipe(server_reader, client_writer, delay), return_exceptions=True)

    server = await asyncio.start_server(handle, "127.0.0.1", listen_port)
    ready.set()
    async with server:
        await server.serve_forever()


def _proxy_main(listen_port: int, target_port: int, delay: float, ready) -> None:
    asyncio.run(_serve(listen_port, target_port, delay, ready))


def start_proxy(target_port: int, rtt_ms: float) -> tuple[multiprocessing.Process, int]:
    """A proxy on a free port of 127.0.0.1 in front of `target_port`, adding half of the round
    trip in each direction; returns the process and its port."""
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    ready = multiprocessing.Event()
    proc = multiprocessing.Process(target=_proxy_main, args=(port, target_port, rtt_ms / 2000.0, ready),
                                   daemon=True)
    proc.start()
    ready.wait(30)
    return proc, port


# ---- the two roads --------------------------------------------------------------------------

def project_args(project: Path) -> list[str]:
    return ["--project-dir", str(project), "--target-dir", str(project / "target"),
            "--dialect", "postgres", "--version", "1.8"]


def run_timed(args: list[str], project: Path) -> float:
    env = dict(os.environ, DBT_PROFILES_DIR=str(project), DBT_SEND_ANONYMOUS_USAGE_STATS="false",
               DO_NOT_TRACK="1")
    start = time.perf_counter()
    proc = subprocess.run(args, env=env, capture_output=True, text=True)
    seconds = time.perf_counter() - start
    out = json.loads(proc.stdout.splitlines()[-1]) if proc.stdout.strip() else None
    if proc.returncode != 0 or not out or not out["success"] or any(r["errors"] for r in out["stdout"]):
        raise RuntimeError(f"{args[3:5]} failed: {proc.stdout[-2000:]}{proc.stderr[-2000:]}")
    return seconds


def pool_road(check: str, nodes: list[str], project: Path) -> float:
    return run_timed([sys.executable, "-m", "morvalink", check, *nodes, *project_args(project)], project)


def calling_process_road(check: str, nodes: list[str], project: Path) -> float:
    return run_timed([sys.executable, __file__, "--calling-process", check, str(project), *nodes], project)


def calling_process(check: str, project: Path, nodes: list[str]) -> None:
    """What the command does for these nodes, all in this process: the same project, the same
    compile (none for describe), then each node's check in turn; prints the command's envelope."""
    from morvalink.cli.dbt.dialect import DBTDialect, DBTVersion
    from morvalink.cli.preview import describe, query, validate
    from morvalink.cli.project import DBTProject
    proj = DBTProject(dbt_root_path=str(project), target_path=str(project / "target"),
                      dialect=DBTDialect.POSTGRES, version=DBTVersion.v1_8, manifest_req=check != "describe")
    if check != "describe":
        proj.dbt_compile(nodes, update_manifest=True)
    one = {"validate": lambda n: validate.get_validation_dialect(proj, n),
           "preview": lambda n: query.query_preview(proj, n, None, 100),
           "describe": lambda n: describe.describe(proj, n)}[check]
    records = [one(n).to_dict() for n in nodes]
    print(json.dumps({"success": True, "stdout": records, "stderr": ""}))


# ---- the benchmark --------------------------------------------------------------------------

def measure(check: str, sizes: list[int], project: Path, repeat: int) -> list[tuple[int, float, float]]:
    rows = []
    for n in sizes:
        nodes = [f"model.{PROJECT}.m{i:03d}" for i in range(n)]
        pool = min(pool_road(check, nodes, project) for _ in range(repeat))
        caller = min(calling_process_road(check, nodes, project) for _ in range(repeat))
        rows.append((n, pool, caller))
        print(f"{check:<10}{n:>7}{pool:>11.1f}{caller:>22.1f}{pool / caller:>13.2f}", flush=True)
    return rows


def pays_from(rows: list[tuple[int, float, float]]) -> str:
    """The smallest node count from which the pool is faster at every larger count measured."""
    first = None
    for n, pool, caller in rows:
        if pool < caller:
            first = n if first is None else first
        else:
            first = None
    return f"from {first} nodes" if first is not None else "at none of these node counts"


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[2, 4, 8, 12, 20])
    ap.add_argument("--rtt-ms", type=float, nargs="+", default=[0, 50])
    ap.add_argument("--checks", nargs="+", choices=CHECKS, default=list(CHECKS))
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--calling-process", nargs="+", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.calling_process:
        check, project, *nodes = args.calling_process
        calling_process(check, Path(project), nodes)
        return

    cluster = PgCluster().start()
    work = Path(tempfile.mkdtemp(prefix="morvalink-wbench-"))
    try:
        project = work / PROJECT
        write_project(project, max(args.sizes))
        write_profile(project, cluster, cluster.port)
        t = time.perf_counter()
        for step in (("seed",), ("run",), ("docs", "generate")):
            dbt(project, *step)
        print(f"project of {max(args.sizes)} models built on PostgreSQL in {time.perf_counter() - t:.1f} s")
        summary = []
        for rtt in args.rtt_ms:
            proxy = None
            port = cluster.port
            if rtt > 0:
                proxy, port = start_proxy(cluster.port, rtt)
            write_profile(project, cluster, port)
            print(f"\nround trip {rtt:g} ms" + (" (direct)" if rtt == 0 else " (delaying proxy)"))
            print(f"{'check':<10}{'nodes':>7}{'pool (s)':>11}{'calling process (s)':>22}{'pool/caller':>13}")
            try:
                for check in args.checks:
                    rows = measure(check, args.sizes, project, args.repeat)
                    summary.append(f"{rtt:g} ms, {check}: the pool pays {pays_from(rows)}")
            finally:
                if proxy is not None:
                    proxy.terminate()
                    proxy.join()
        print()
        for line in summary:
            print(line)
    finally:
        cluster.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
