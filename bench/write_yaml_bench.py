"""write-yaml with many column changes: `python -m morvalink write-yaml` on a schema file whose model
has N/2 documented columns, with a modifications document of N column changes (the N/2 existing
columns get a new description, N/2 new columns are appended). Prints the wall time of the command
for each N, and the same for an older build of the package when `--baseline` names one.

    python bench/write_yaml_bench.py                          # N = 1,000, 5,000 and 20,000
    python bench/write_yaml_bench.py --sizes 1000 5000 --rounds 3
    python bench/write_yaml_bench.py --baseline /tmp/old      # /tmp/old/morvalink/__init__.*.so

A baseline is a folder holding a `morvalink` package folder with an older build of the extension;
it is put first on PYTHONPATH, so the same interpreter and libraries run both builds.
"""
from __future__ import annotations

import argparse
import base64
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def schema_text(n: int) -> str:
    lines = ["version: 2", "", "models:", "  - name: wide_model", "    description: A wide model.",
             "    columns:"]
    for i in range(n // 2):
        lines += [f"      - name: col_{i}", f"        description: Column {i}."]
    return "\n".join(lines) + "\n"


def document(n: int) -> str:
    changes = {f"col_{i}": f"New description of column {i}." for i in range(n)}
    doc = {"modelName": "wide_model", "description": "Still a wide model.", "changes": changes}
    return base64.b64encode(json.dumps(doc).encode("utf-8")).decode("ascii")


def run_once(n: int, work: Path, env: dict) -> float:
    schema = work / "schema.yml"
    schema.write_text(schema_text(n), "utf-8")
    doc = work / "doc.b64"
    doc.write_text(document(n))
    start = time.perf_counter()
    proc = subprocess.run([sys.executable, "-m", "morvalink", "write-yaml", "--yaml-file-path",
                           str(schema), "--file", str(doc)], env=env, capture_output=True, text=True)
    took = time.perf_counter() - start
    if proc.returncode != 0:
        raise SystemExit(f"write-yaml failed for N = {n}:\n{proc.stderr}")
    text = schema.read_text("utf-8")
    assert text.count("- name: col_") == n and f"New description of column {n - 1}." in text
    return took


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 5000, 20000])
    parser.add_argument("--rounds", type=int, default=1, help="runs per size and build (median shown)")
    parser.add_argument("--baseline", type=Path, help="folder holding an older build's morvalink package")
    args = parser.parse_args()

    builds = [("this build", dict(os.environ))]
    if args.baseline:
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(args.baseline.resolve()), env.get("PYTHONPATH")]))
        builds.insert(0, ("baseline", env))
    print(f"{'column changes':>15}" + "".join(f"{name:>14}" for name, _ in builds))
    with tempfile.TemporaryDirectory(prefix="write_yaml_bench_") as tmp:
        for n in args.sizes:
            cells = []
            for _, env in builds:
                times = [run_once(n, Path(tmp), env) for _ in range(args.rounds)]
                cells.append(f"{statistics.median(times):>12.2f} s")
            print(f"{n:>15,}" + "".join(cells), flush=True)


if __name__ == "__main__":
    main()
