"""The example project builds with dbt and leaves the artifacts the commands read."""
from __future__ import annotations

import json
import os
import shutil
import subprocess

from conftest import EXAMPLES


def test_ferryline_builds_with_artifacts(project_copy):
    project = project_copy("ferryline")
    target = project / "target"
    manifest = json.loads((target / "manifest.json").read_text())
    catalog = json.loads((target / "catalog.json").read_text())

    models = {node_id: node for node_id, node in manifest["nodes"].items()
              if node["resource_type"] == "model"}
    assert len(models) == 10
    assert set(manifest["sources"]) == {"source.ferryline.harbour_office.raw_sailings",
                                        "source.ferryline.harbour_office.raw_tickets"}
    for node_id, node in models.items():
        compiled = target / "compiled" / "ferryline" / node["original_file_path"]
        assert compiled.read_text().strip(), node_id
        assert node_id in catalog["nodes"], node_id


def test_ferryline_parses_with_dbt14(dbt14_bin, tmp_path):
    project = tmp_path / "ferryline"
    shutil.copytree(EXAMPLES / "ferryline", project,
                    ignore=shutil.ignore_patterns("target", "logs", "*.duckdb"))
    env = dict(os.environ, DBT_SEND_ANONYMOUS_USAGE_STATS="false", DBT_PROFILES_DIR=str(project))
    proc = subprocess.run([str(dbt14_bin / "dbt"), "parse", "--write-manifest"], cwd=project, env=env,
                          capture_output=True, text=True)
    assert proc.returncode == 0 and proc.stderr == "", proc.stdout + proc.stderr
    manifest = json.loads((project / "target" / "manifest.json").read_text())
    assert manifest["metadata"]["dbt_version"].startswith("1.4.")
    assert sum(node_id.startswith("model.") for node_id in manifest["nodes"]) == 10
