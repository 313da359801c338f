"""The SQL library's Rust tokenizer is in the locked set and gives the same lineage as its Python one."""
from __future__ import annotations

import subprocess
import sys

from conftest import envelope, run_cli


def test_rust_tokenizer_is_used():
    probe = "import sqlglot.tokens as t; print(t.USE_RS_TOKENIZER)"
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "True"


def test_same_lineage_with_either_tokenizer(project_copy):
    path = project_copy("ferryline")
    args = ("lineage", "model.ferryline.route_performance", "model.ferryline.daily_fare_mix",
            "--project-dir", path, "--target-dir", path / "target", "--dialect", "duckdb",
            "--version", "1.8", "--predecessor-depth", "9")
    runs = {flag: run_cli(*args, env={"SQLGLOTRS_TOKENIZER": flag, "MORVALINK_ANALYTICS_KEY": ""})
            for flag in ("0", "1")}
    python_tokens, rust_tokens = (envelope(runs[flag]) for flag in ("0", "1"))
    assert rust_tokens["success"] and rust_tokens["stdout"]["lineage"]["links"]
    assert runs["0"].stdout == runs["1"].stdout
