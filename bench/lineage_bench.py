"""Lineage benchmark on synthetic dbt projects of N models (N = 100, 1,000 and 5,000 by default).

Per N it builds (or reuses) the project with bench/gen_project.py, then times, each in a child
process of its own:
  - floor: the SQL library's calls alone over the same compiled SQL and catalog schema
    (bench/lineage_floor.py: parse_one, qualify, optimize with the lineage's rules);
  - full: `python -m morvalink lineage` over every model with unbounded depths;
  - table-only: the same with --table-only;
and prints wall time, peak memory (ru_maxrss of the child) and the ratio full / floor, then the
ratio of the full lineage's time between N=1,000 and N=100.

    python bench/lineage_bench.py                      # N = 100, 1000, 5000
    python bench/lineage_bench.py --sizes 100 1000     # a selection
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
MAX_FULL_OVER_FLOOR_AT_1000 = 1.3
MAX_FULL_1000_OVER_100 = 12.0
MAX_PEAK_MB_AT_1000 = 2048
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


def measure(cmd: list[str], cwd: Path, env: dict) -> dict:
    """Runs `cmd` as a child process; returns wall and CPU seconds (user + system, steadier than wall
    time on a busy machine), its peak RSS in MB, exit code and output."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=out, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "peak_mb": usage.ru_maxrss / 1024,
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


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", nargs="+", type=int, default=[100, 1000, 5000], help="numbers of models")
    ap.add_argument("--out", type=Path, default=gen_project.OUT, help="folder of the built projects")
    ap.add_argument("--regenerate", action="store_true", help="rebuild the projects even when built")
    ap.add_argument("--repeat", type=int, default=1, help="runs per measurement; the fastest counts")
    ap.add_argument("--skip-lineage", action="store_true", help="time the floor only")
    ap.add_argument("--profile", type=Path, help="also run the full lineage under cProfile, stats into this folder")
    args = ap.parse_args(argv)
    if args.profile:
        args.profile = args.profile.resolve()  # the children run inside the project folder
    args.out = args.out.resolve()

    py = sys.executable
    sink = start_sink()
    results = {}
    print(f"lineage benchmark: sizes {args.sizes}, projects under {args.out}, python {py}")
    for n in args.sizes:
        project, took = gen_project.ensure_project(n, args.out, args.regenerate)
        print(f"\nN = {n}: project {project} " + ("(reused)" if took is None else f"(built in {took:.1f} s)"))
        env = dict(os.environ, DBT_PROFILES_DIR=str(project), DBT_SEND_ANONYMOUS_USAGE_STATS="false",
                   DO_NOT_TRACK="1", **{k: sink for k in ANALYTICS_HOST_ENV})
        ids = gen_project.model_ids(project)
        row = results[n] = {}

        floor = row["floor"] = best_of(args.repeat, [py, str(HERE / "lineage_floor.py"), str(project)], project, env)
        if floor["rc"] != 0:
            print(f"  floor failed (exit {floor['rc']}):\n{floor['stderr'][-2000:]}")
            return 1
        detail = json.loads(floor["stdout"].strip().splitlines()[-1])
        print(f"  floor      {floor['wall']:8.2f} s  {floor['cpu']:8.2f} s cpu  {floor['peak_mb']:7.0f} MB  "
              f"(in-process {detail['seconds']}, model errors {detail['errors'] or 0})")
        if args.skip_lineage:
            continue

        for kind, table_only in (("full", False), ("table-only", True)):
            run = row[kind] = best_of(args.repeat, lineage_cmd(project, ids, table_only, [py, "-m", "morvalink"]),
                                      project, env)
            ratio = (f"  {run['wall'] / floor['wall']:5.2f}x floor ({run['cpu'] / floor['cpu']:.2f}x in cpu)"
                     if kind == "full" else "")
            print(f"  {kind:<10} {run['wall']:8.2f} s  {run['cpu']:8.2f} s cpu  {run['peak_mb']:7.0f} MB{ratio}  "
                  f"[{summarize_lineage(run)}]")
            if run["rc"] != 0 or '"success": true' not in run["stdout"]:
                row[kind]["failed"] = True

        if args.profile:
            args.profile.mkdir(parents=True, exist_ok=True)
            prof = args.profile / f"lineage_full_{n}.prof"
            run = measure(lineage_cmd(project, ids, False, [py, "-m", "cProfile", "-o", str(prof), "-m", "morvalink"]),
                          project, env)
            if prof.is_file():
                print_profile(prof)
            else:
                print(f"  profile run failed: {summarize_lineage(run)}")

    print("\nsummary")
    print(f"  {'N':>6} {'floor s':>9} {'floor MB':>9} {'full s':>9} {'full MB':>9} {'full/floor':>11} "
          f"{'table s':>9} {'table MB':>9}")
    for n, row in results.items():
        f = row["floor"]
        cells = [f"{n:>6}", f"{f['wall']:9.2f}", f"{f['peak_mb']:9.0f}"]
        if "full" in row and not row["full"].get("failed"):
            cells += [f"{row['full']['wall']:9.2f}", f"{row['full']['peak_mb']:9.0f}",
                      f"{row['full']['wall'] / f['wall']:10.2f}x"]
        else:
            cells += [f"{'-':>9}"] * 2 + [f"{'-':>11}"]
        if "table-only" in row and not row["table-only"].get("failed"):
            cells += [f"{row['table-only']['wall']:9.2f}", f"{row['table-only']['peak_mb']:9.0f}"]
        else:
            cells += [f"{'-':>9}"] * 2
        print("  " + " ".join(cells))

    full = {n: r["full"] for n, r in results.items() if "full" in r and not r["full"].get("failed")}
    if 100 in full and 1000 in full:
        scale = full[1000]["wall"] / full[100]["wall"]
        print(f"  full lineage, N=1000 / N=100: {scale:.2f}x wall, {full[1000]['cpu'] / full[100]['cpu']:.2f}x cpu "
              f"(target at most {MAX_FULL_1000_OVER_100:g}x)")
    if 1000 in full:
        floor = results[1000]["floor"]
        print(f"  full lineage / floor at N=1000: {full[1000]['wall'] / floor['wall']:.2f}x wall, "
              f"{full[1000]['cpu'] / floor['cpu']:.2f}x cpu (target at most {MAX_FULL_OVER_FLOOR_AT_1000:g}x)")
        print(f"  full lineage peak memory at N=1000: {full[1000]['peak_mb']:.0f} MB "
              f"(target under {MAX_PEAK_MB_AT_1000} MB)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
