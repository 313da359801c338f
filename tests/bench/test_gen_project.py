"""The synthetic project generator of the lineage benchmark, and the floor script over its output."""
import json
import subprocess
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench"
sys.path.insert(0, str(BENCH))
import gen_project  # noqa: E402


@pytest.mark.parametrize("n", [1, 10, 100, 1000, 5000])
def test_layout_has_n_models_in_layers(n):
    layers = gen_project.layout(n)
    names = [m for layer in layers for m in layer]
    assert len(names) == len(set(names)) == n
    assert len(layers) <= 9


def test_small_project_builds_with_dbt_and_feeds_the_floor(tmp_path):
    # Ten models: one staging model and one model per template, built by the real dbt program.
    root, took = gen_project.ensure_project(10, tmp_path, log=lambda *_: None)
    assert took is not None
    ids = gen_project.model_ids(root)
    assert len(ids) == 10
    manifest = json.loads((root / "target" / "manifest.json").read_bytes())
    catalog = json.loads((root / "target" / "catalog.json").read_bytes())
    for uid in ids:
        assert (root / manifest["nodes"][uid]["compiled_path"]).is_file()
        assert set(gen_project.CORE) <= set(catalog["nodes"][uid]["columns"])
    assert {p.name for p in (root / "models").rglob("*.sql")} >= {"m1_00000.sql", "stg_seed_customers.sql"}
    assert (root / "warehouse.duckdb").is_file()

    # A second call reuses the built project.
    assert gen_project.ensure_project(10, tmp_path) == (root, None)

    floor = subprocess.run([sys.executable, str(BENCH / "lineage_floor.py"), str(root)],
                           capture_output=True, text=True, check=True)
    report = json.loads(floor.stdout)
    assert report["models"] == 10 and report["errors"] == {}
