"""An interruption never leaves an artifact half-written: aimed at the moment dbt, inside a command,
writes its manifest, its catalog or its compiled SQL, it leaves each file whole (the old one or the
new one), and the next command on the project reads them."""
from __future__ import annotations

import json
import os
import shutil
import time
from pathlib import Path

import pytest

from conftest import envelope, run_cli
from interruptions import Run, artifacts_whole, wait_for
from stand_ins import command_env

# Seconds from the signal to the end: the in-process dbt step returns within its grace.
BOUND = 10

# A model of the generated project, previewed: its compile writes the manifest, its compiled SQL
# and the run results before its query runs.
MODEL = "model.bench_project.m2_00000"
COMMANDS = {"preview": ["preview", MODEL], "docs generate": ["dbt", "docs", "generate"]}

# (command, the aimed write: a file of the target directory or the model's compiled SQL, seconds
# from the start of that write to the signal)
MOMENTS = [("preview", "manifest.json", 0), ("preview", "manifest.json", 0.02),
           ("preview", "compiled", 0), ("preview", "run_results.json", 0),
           ("preview", "semantic_manifest.json", 0), ("docs generate", "catalog.json", 0)]


def compiled_files(target: Path) -> dict[Path, bytes]:
    return {p: p.read_bytes() for p in (target / "compiled").rglob("*.sql")}


class Writes:
    """Watches a folder for the start of a write of `aim` (a file name, or any file for
    "compiled"): a temporary file beside the file (a whole write) or the file itself changed (a
    write in place)."""

    def __init__(self, folder: Path, aim: str):
        self.folder, self.aim = folder, aim
        self.before = {p.name: p.stat().st_mtime_ns for p in folder.iterdir() if p.is_file()}

    def started(self) -> bool:
        for entry in os.scandir(self.folder):
            name = entry.name
            if name.startswith(".") and name.endswith(".tmp"):
                if self.aim == "compiled" or name.startswith(f".{self.aim}."):
                    return True
            elif (self.aim == "compiled" or name == self.aim) and entry.is_file():
                if self.before.get(name) != entry.stat().st_mtime_ns:
                    return True
        return False


@pytest.mark.parametrize("command, aim, delay", MOMENTS, ids=[f"{c}-{a}+{d}" for c, a, d in MOMENTS])
def test_an_interrupted_write_leaves_every_artifact_whole(generated_project, tmp_path, command, aim, delay):
    root = tmp_path / "project"
    shutil.copytree(generated_project, root, ignore=shutil.ignore_patterns("logs"))
    target = root / "target"
    manifest = json.loads((target / "manifest.json").read_bytes())
    # What dbt writes into each compiled file: the SQL its manifest records for the node.
    fresh = {root / n["compiled_path"]: n["compiled_code"].encode() for n in manifest["nodes"].values()
             if n.get("compiled_path") and n.get("compiled_code") is not None}
    before = compiled_files(target)
    env = command_env({"DBT_PROFILES_DIR": str(root), "MORVALINK_ANALYTICS_KEY": ""}, drop=("DBT_TARGET_PATH",))
    project = ["--project-dir", root, "--target-dir", target, "--dialect", "duckdb", "--version", "1.8"]

    folder = (root / manifest["nodes"][MODEL]["compiled_path"]).parent if aim == "compiled" else target
    writes = Writes(folder, aim)
    run = Run([*COMMANDS[command], *project], cwd=root, env=env, tmp_path=tmp_path)
    wait_for(lambda: writes.started() or not run.alive(), f"the write of {aim}", limit=300)
    assert run.alive(), run.proc.communicate()
    time.sleep(delay)  # a moment inside the write
    run.interrupt(["SIGINT"]).assert_clean(BOUND)

    assert [str(p.relative_to(target)) for p in target.rglob(".*")] == []
    assert artifacts_whole(target) == []
    for path, text in compiled_files(target).items():
        assert text in (before.get(path), fresh.get(path)), path
    # The next command reads the artifacts as they are.
    later = envelope(run_cli("lineage", MODEL, *project, cwd=root, env=env))
    assert later["success"], later
