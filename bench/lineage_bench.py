"""Lineage benchmark on synthetic dbt projects of N models (N = 100, 1,000 and 5,000 by default).

Per N it builds (or reuses) the project with bench/gen_project.py, then times, each in a child
process of its own:
  - floor: the SQL library's calls alone over the same compiled SQL and catalog schema, on one core
    (bench/lineage_floor.py: parse_one, qualify, optimize with the lineage's rules);
  - full, one process: `python -m morvalink lineage` over every model with unbounded depths, with
    MORVALINK_LINEAGE_WORKERS=1;
  - full, pool: the same with the worker processes the command chooses (the cores available to it,
    or --workers);
  - table-only: the same with --table-only;
and prints for each wall time, CPU time (user + system, summed over the process and all its
descendants), cores used (CPU / wall) and peak memory summed over the processes (the sum of each
process's own peak RSS, read from /proc while they run), then the ratios to the floor.

    python bench/lineage_bench.py                      # N = 100, 1000, 5000
    python bench/lineage_bench.py --sizes 100 1000     # a selection
    python bench/lineage_bench.py --sizes 1000 --threshold   # where the pool starts to pay
    python bench/lineage_bench.py --sizes 1000 --profile bench/out/prof   # cProfile of the full run

The lineage command sends one usage event per run; the benchmark points it at a local sink that
answers every request at once, so no traffic leaves the machine and the timing is not skewed.
"""
from __future__ import annotations

import argparse
import http.server
import json
import os
import pstats
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import gen_project  # noqa: E402  (a sibling script)

DIALECT, DBT_VERSION = "duckdb", "1.8"
# Targets the lineage should meet (checked and reported, never asserted).
MAX_ONE_PROCESS_OVER_FLOOR = 1.2
MAX_POOL_OVER_FLOOR_AT_1000 = 0.25
MAX_FULL_1000_OVER_100 = 12.0
MAX_PEAK_MB_AT_5000 = 2048
# Settings that point the usage event at the local sink.
ANALYTICS_HOST_ENV = ("MORVALINK_ANALYTICS_HOST",)


class _Sink(http.server.BaseHTTPRequestHandler):
    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        body = b'{"status": 1}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_POST = do_GET = _answer

    def log_message(self, *args):  # quiet
        pass


def start_sink() -> str:
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Sink)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return f"http://127.0.0.1:{server.server_address[1]}"


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024


def _children_map() -> dict[int, list[int]]:
    """Parent pid -> the pids of its children, for every process in /proc."""
    out: dict[int, list[int]] = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        out.setdefault(ppid, []).append(int(name))
    return out


def _sample(pid: int) -> tuple[float, int, int] | None:
    """(own CPU seconds, peak RSS kB, current RSS kB) of a live process, or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        with open(f"/proc/{pid}/status") as f:
            status = dict(line.split(":", 1) for line in f if ":" in line)
    except (OSError, ValueError):
        return None
    cpu = (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime, stime
    hwm = int(status.get("VmHWM", "0 kB").split()[0])
    rss = int(status.get("VmRSS", "0 kB").split()[0])
    return cpu, hwm, rss


class TreeWatch:
    """Samples a process and all its descendants from /proc until stopped: per process its CPU time
    and peak RSS, and the peak of the RSS summed over the tree."""

    def __init__(self, pid: int, interval: float = 0.05):
        self.pid, self.interval = pid, interval
        self.procs: dict[int, tuple[float, int]] = {}  # pid -> (CPU seconds, peak RSS kB)
        self.peak_sum_kb = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            todo, total, children = [self.pid], 0, _children_map()
            while todo:
                pid = todo.pop()
                sample = _sample(pid)
                if sample is None:
                    continue
                cpu, hwm, rss = sample
                seen = self.procs.get(pid, (0.0, 0))
                self.procs[pid] = (max(seen[0], cpu), max(seen[1], hwm))
                total += rss
                todo += children.get(pid, [])
            self.peak_sum_kb = max(self.peak_sum_kb, total)
            self.stop.wait(self.interval)

    def finish(self):
        self.stop.set()
        self.thread.join()


def measure(cmd: list[str], cwd: Path, env: dict) -> dict:
    """Runs `cmd` as a child process; returns wall seconds, CPU seconds (user + system of the child
    and every descendant; steadier than wall time on a busy machine), the cores used (CPU / wall),
    the peak memory in MB summed over the processes (each process's own peak RSS, added up; the
    peak of the sampled sum is kept too), the number of processes, exit code and output."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=out, stderr=err)
        watch = TreeWatch(proc.pid)
        # Wait without reaping, so the last sample still sees the child (and its peak) alive.
        os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
        watch.finish()
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        # wait4 counts the child and the descendants it waited for; the samples count every process
        # seen, up to its last sample. The larger of the two is the nearer.
        cpu = max(usage.ru_utime + usage.ru_stime, sum(c for c, _ in watch.procs.values()))
        peak_kb = max(sum(h for _, h in watch.procs.values()), usage.ru_maxrss)
        return {"wall": wall, "cpu": cpu, "cores": cpu / wall if wall else 0.0, "peak_mb": peak_kb / 1024,
                "peak_sum_mb": watch.peak_sum_kb / 1024, "processes": len(watch.procs),
                "rc": proc.returncode,
                "stdout": out.read().decode(errors="replace"), "stderr": err.read().decode(errors="replace")}


def best_of(repeat: int, cmd, cwd, env) -> dict:
    runs = [measure(cmd, cwd, env) for _ in range(repeat)]
    return min(runs, key=lambda r: r["wall"])


def lineage_cmd(project: Path, ids: list[str], table_only: bool, prefix: list[str]) -> list[str]:
    # Depths beyond the longest path of the DAG reach every ancestor and descendant.
    depth = str(len(ids) + 1)
    cmd = [*prefix, "lineage", *ids, "--project-dir", str(project), "--target-dir", str(project / "target"),
           "--dialect", DIALECT, "--version", DBT_VERSION, "--predecessor-depth", depth, "--successor-depth", depth]
    return cmd + ["--table-only"] if table_only else cmd


def summarize_lineage(run: dict) -> str:
    """A short account of what a lineage run printed (or why it failed)."""
    if run["rc"] != 0:
        # the last line that says something (typer frames its usage errors in a box)
        lines = [l.strip(" │╭╮╰╯─\t") for l in run["stderr"].splitlines()]
        tail = ([l for l in lines if any(ch.isalnum() for ch in l)] or ["?"])[-1]
        return f"exit {run['rc']}: {tail[:160]}"
    try:
        env = json.loads(run["stdout"].strip().splitlines()[-1])
    except (ValueError, IndexError):
        return "no JSON envelope on stdout"
    if not env.get("success"):
        return f"failure envelope: {str(env.get('stderr'))[:160]}"
    out = env["stdout"]
    col, tab = out["lineage"], out["table_lineage"]
    kinds: dict = {}
    for e in out["errors"]:
        kinds[e.get("type")] = kinds.get(e.get("type"), 0) + 1
    edges = lambda g: len(g.get("links", g.get("edges", [])))  # noqa: E731
    return (f"table graph {len(tab['nodes'])} nodes/{edges(tab)} edges, column graph "
            f"{len(col['nodes'])} nodes/{edges(col)} edges, errors {kinds or 0}")


def print_profile(path: Path, limit: int = 25) -> None:
    stats = pstats.Stats(str(path))
    total = stats.total_tt
    print(f"\n  cProfile of the full lineage ({total:.1f} s of profiled time), top by own time:")
    rows = sorted(stats.stats.items(), key=lambda kv: kv[1][2], reverse=True)[:limit]
    for (file, line, func), (_, calls, tt, ct, _) in rows:
        print(f"    {tt:7.2f} s own {100 * tt / total:5.1f}%  {ct:7.2f} s cum  {calls:>9} calls  "
              f"{func}  ({Path(file).name}:{line})")
    print("  top by cumulative time:")
    rows = sorted(stats.stats.items(), key=lambda kv: kv[1][3], reverse=True)[:limit]
    for (file, line, func), (_, calls, tt, ct, _) in rows:
        print(f"    {ct:7.2f} s cum {100 * ct / total:5.1f}%  {calls:>9} calls  {func}  ({Path(file).name}:{line})")


def fmt_run(label: str, run: dict, floor: dict | None = None) -> str:
    line = (f"  {label:<12} {run['wall']:8.2f} s  {run['cpu']:8.2f} s cpu  {run['cores']:5.2f} cores  "
            f"{run['peak_mb']:7.0f} MB in {run['processes']} process(es)")
    if floor is not None:
        line += f"  {run['wall'] / floor['wall']:5.2f}x floor"
    return line


def run_threshold(project: Path, ids: list[str], py: str, env: dict, workers: str | None, repeat: int) -> None:
    """Lineage of the first k models alone (both depths 0), in one process and with the pool forced
    on: where the pool starts to pay."""
    print("  pool threshold: the first k models alone, one process vs the pool (forced on)")
    # A part of a project lists its table graph's nodes in the order of a set: one hash seed for both.
    env = dict(env, PYTHONHASHSEED="0")
    pool_env = dict(env, MORVALINK_LINEAGE_POOL_MIN_MODELS="0")
    if workers:
        pool_env["MORVALINK_LINEAGE_WORKERS"] = workers
    for k in (10, 25, 50, 100, 200, 400):
        if k > len(ids):
            break
        cmd = [*lineage_cmd(project, ids[:k], False, [py, "-m", "morvalink"])]
        depth_at = cmd.index("--predecessor-depth")
        cmd[depth_at + 1] = "0"
        cmd[cmd.index("--successor-depth") + 1] = "0"
        one = best_of(repeat, cmd, project, dict(env, MORVALINK_LINEAGE_WORKERS="1"))
        pool = best_of(repeat, cmd, project, pool_env)
        same = "same output" if one["stdout"] == pool["stdout"] else "OUTPUT DIFFERS"
        print(f"    k = {k:4}: one process {one['wall']:6.2f} s ({one['cpu']:6.2f} s cpu), "
              f"pool {pool['wall']:6.2f} s ({pool['cpu']:6.2f} s cpu, {pool['processes']} processes)  "
              f"pool/one {pool['wall'] / one['wall']:.2f}x  [{same}]")


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", nargs="+", type=int, default=[100, 1000, 5000], help="numbers of models")
    ap.add_argument("--out", type=Path, default=gen_project.OUT, help="folder of the built projects")
    ap.add_argument("--regenerate", action="store_true", help="rebuild the projects even when built")
    ap.add_argument("--repeat", type=int, default=1, help="runs per measurement; the fastest counts")
    ap.add_argument("--workers", help="MORVALINK_LINEAGE_WORKERS of the pool run (default: the command's own)")
    ap.add_argument("--skip-lineage", action="store_true", help="time the floor only")
    ap.add_argument("--threshold", action="store_true",
                    help="also time selections of 10 to 400 models in one process and in the pool")
    ap.add_argument("--profile", type=Path, help="also run the full lineage under cProfile, stats into this folder")
    args = ap.parse_args(argv)
    if args.profile:
        args.profile = args.profile.resolve()  # the children run inside the project folder
    args.out = args.out.resolve()

    py = sys.executable
    sink = start_sink()
    results = {}
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    print(f"lineage benchmark: sizes {args.sizes}, projects under {args.out}, python {py}")
    print(f"  {cores} cores available to this process; load average {load:.1f} at the start "
          "(other work on the machine makes the wall times of the pool noisy)")
    for n in args.sizes:
        project, took = gen_project.ensure_project(n, args.out, args.regenerate)
        print(f"\nN = {n}: project {project} " + ("(reused)" if took is None else f"(built in {took:.1f} s)"))
        env = dict(os.environ, DBT_PROFILES_DIR=str(project), DBT_SEND_ANONYMOUS_USAGE_STATS="false",
                   DO_NOT_TRACK="1", **{k: sink for k in ANALYTICS_HOST_ENV})
        env.pop("MORVALINK_LINEAGE_WORKERS", None)
        env.pop("MORVALINK_LINEAGE_POOL_MIN_MODELS", None)
        ids = gen_project.model_ids(project)
        row = results[n] = {}

        floor = row["floor"] = best_of(args.repeat, [py, str(HERE / "lineage_floor.py"), str(project)], project, env)
        if floor["rc"] != 0:
            print(f"  floor failed (exit {floor['rc']}):\n{floor['stderr'][-2000:]}")
            return 1
        detail = json.loads(floor["stdout"].strip().splitlines()[-1])
        print(fmt_run("floor", floor) + f"  (in-process {detail['seconds']}, model errors {detail['errors'] or 0})")
        if args.skip_lineage:
            continue

        pool_env = dict(env, **({"MORVALINK_LINEAGE_WORKERS": args.workers} if args.workers else {}))
        runs = (("one process", False, dict(env, MORVALINK_LINEAGE_WORKERS="1")),
                ("pool", False, pool_env),
                ("table-only", True, env))
        for kind, table_only, run_env in runs:
            run = row[kind] = best_of(args.repeat, lineage_cmd(project, ids, table_only, [py, "-m", "morvalink"]),
                                      project, run_env)
            print(fmt_run(kind, run, None if table_only else floor) + f"  [{summarize_lineage(run)}]")
            if run["rc"] != 0 or '"success": true' not in run["stdout"]:
                row[kind]["failed"] = True
        if not row["one process"].get("failed") and not row["pool"].get("failed"):
            same = row["one process"]["stdout"] == row["pool"]["stdout"]
            print(f"  pool output {'byte-identical to' if same else 'DIFFERS FROM'} the one-process output")

        if args.threshold:
            run_threshold(project, ids, py, env, args.workers, args.repeat)

        if args.profile:
            args.profile.mkdir(parents=True, exist_ok=True)
            prof = args.profile / f"lineage_full_{n}.prof"
            run = measure(lineage_cmd(project, ids, False, [py, "-m", "cProfile", "-o", str(prof), "-m", "morvalink"]),
                          project, dict(env, MORVALINK_LINEAGE_WORKERS="1"))
            if prof.is_file():
                print_profile(prof)
            else:
                print(f"  profile run failed: {summarize_lineage(run)}")

    print("\nsummary (wall s / cpu s / cores / peak MB summed over processes)")
    print(f"  {'N':>6} {'floor':>22} {'one process':>26} {'pool':>26} {'table-only':>22}")
    cell = lambda r: (f"{r['wall']:7.2f} {r['cpu']:7.2f} {r['cores']:4.1f} {r['peak_mb']:5.0f}"  # noqa: E731
                      if r and not r.get("failed") else "-")
    for n, row in results.items():
        print(f"  {n:>6} {cell(row['floor']):>22} {cell(row.get('one process')):>26} {cell(row.get('pool')):>26} "
              f"{cell(row.get('table-only')):>22}")

    ok = lambda n, k: k in results.get(n, {}) and not results[n][k].get("failed")  # noqa: E731
    print("\ntargets (reported, never asserted)")
    for n in results:
        floor = results[n]["floor"]
        if ok(n, "one process"):
            r = results[n]["one process"]
            print(f"  N={n}: one process / floor {r['wall'] / floor['wall']:.2f}x wall, "
                  f"{r['cpu'] / floor['cpu']:.2f}x cpu (target at most {MAX_ONE_PROCESS_OVER_FLOOR:g}x)")
        if ok(n, "pool"):
            r = results[n]["pool"]
            target = f" (target at most {MAX_POOL_OVER_FLOOR_AT_1000:g}x at N=1000 on 8 cores)" if n == 1000 else ""
            print(f"  N={n}: pool / floor {r['wall'] / floor['wall']:.2f}x wall on {r['cores']:.1f} cores used{target}")
            mem_target = f" (target under {MAX_PEAK_MB_AT_5000} MB at N=5000)" if n == 5000 else ""
            print(f"  N={n}: pool peak memory summed over {r['processes']} processes {r['peak_mb']:.0f} MB "
                  f"(peak of the sampled sum {r['peak_sum_mb']:.0f} MB){mem_target}")
    if ok(100, "one process") and ok(1000, "one process"):
        a, b = results[100]["one process"], results[1000]["one process"]
        print(f"  one process, N=1000 / N=100: {b['wall'] / a['wall']:.2f}x wall, {b['cpu'] / a['cpu']:.2f}x cpu "
              f"(target at most {MAX_FULL_1000_OVER_100:g}x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
