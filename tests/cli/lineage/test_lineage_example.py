"""Column lineage of the example project, checked against edges written by hand."""
from __future__ import annotations

import collections
import json

import networkx as nx
import pytest

from morvalink.cli.lineage.lineage import get_lineage
from morvalink.cli.project import DBTProject

RAW = "source.ferryline.harbour_office."
SEED = "seed.ferryline."
M = "model.ferryline."

EXPECTED = {
    "stg_routes.route_id": {f"{SEED}raw_routes.route_id": ["as_is"], f"{SEED}raw_routes.is_retired": ["filter"]},
    "stg_sailings.sailing_id": {f"{RAW}raw_sailings.sailing_id": ["as_is"],
                                f"{RAW}raw_sailings.status": ["filter"]},
    "stg_tickets.fare_class": {f"{RAW}raw_tickets.fare_class": ["transform"],
                               f"{RAW}raw_tickets.ticket_id": ["qualify"],
                               f"{RAW}raw_tickets.sold_at": ["qualify"]},
    "stg_ports.port_name": {f"{SEED}raw_ports.port_name": ["transform"]},
    "peak_sailings.vessel_name": {f"{M}int_sailing_loads.vessel_name": ["as_is"],
                                  f"{M}int_sailing_loads.route_id": ["qualify"],
                                  f"{M}int_sailing_loads.passengers": ["qualify"],
                                  f"{M}int_sailing_loads.departs_at": ["qualify"]},
    "vessel_voyages.voyage_number": {f"{M}int_sailing_loads.vessel_name": ["transform"],
                                     f"{M}int_sailing_loads.departs_at": ["transform"]},
    "int_sailing_loads.load_factor": {f"{M}stg_tickets.passengers": ["transform"],
                                      f"{M}stg_tickets.sailing_id": ["join_key"],
                                      f"{M}stg_sailings.seat_capacity": ["group_by", "transform"],
                                      f"{M}stg_sailings.sailing_id": ["group_by", "join_key"],
                                      f"{M}stg_sailings.route_id": ["group_by"],
                                      f"{M}stg_sailings.vessel_name": ["group_by"],
                                      f"{M}stg_sailings.departs_at": ["group_by"]},
    # count of the loads CTE's sailings, kept by HAVING; ports reached through the ports CTE
    "route_performance.sailings": {f"{M}int_sailing_loads.sailing_id": ["having", "transform"],
                                   f"{M}int_sailing_loads.route_id": ["join_key"],
                                   f"{M}stg_routes.route_id": ["group_by", "join_key"],
                                   f"{M}stg_routes.route_code": ["group_by"],
                                   f"{M}stg_routes.origin_port_id": ["join_key"],
                                   f"{M}stg_routes.destination_port_id": ["join_key"],
                                   # passed through the ports CTE, then only joined on / grouped by
                                   f"{M}stg_ports.port_id": ["join_key"],
                                   f"{M}stg_ports.port_name": ["group_by"]},
    "daily_fare_mix.sale_date": {f"{M}stg_tickets.sold_at": ["group_by", "transform"],
                                 f"{M}stg_tickets.fare_class": ["group_by"]},
}


@pytest.fixture(scope="module")
def lineage(built_root):
    from conftest import built_project  # noqa: PLC0415
    path = built_project("ferryline", built_root)
    proj = DBTProject(dbt_root_path=str(path), target_path=str(path / "target"), dialect="duckdb",
                      version="1.8", manifest_req=True, catalog_req=True)
    models = [k for k in proj.manifest["nodes"] if k.startswith("model.")]
    col, table, errors, paths = get_lineage(proj, models, 0, 0)
    return proj, models, col, errors


def incoming(col):
    inc = collections.defaultdict(dict)
    for link in col["links"]:
        inc[link["target"]][link["source"]] = sorted(link["ntype"])
    return inc


@pytest.mark.parametrize("column", sorted(EXPECTED))
def test_hand_written_edges(lineage, column):
    _, _, col, errors = lineage
    assert errors == []
    assert incoming(col)[M + column] == EXPECTED[column]


def test_every_model_column_reaches_a_source_or_seed_column(lineage):
    proj, models, col, _ = lineage
    graph = nx.DiGraph([(link["source"], link["target"]) for link in col["links"]])
    roots = {n for n in graph if n.startswith(("source.", "seed."))}
    for model in models:
        for name in proj.catalog["nodes"][model]["columns"]:
            node = f"{model}.{name.lower()}"
            assert roots & nx.ancestors(graph, node), node


def test_same_lineage_when_compiled_with_empty(project_copy):
    """dbt's --empty (a cheap check of the SQL in CI) compiles every ref and source into a derived
    table that reads no rows; the example project's lineage is the one of its plain compile."""
    from conftest import envelope, run_cli, run_dbt  # noqa: PLC0415
    path = project_copy("ferryline")
    models = [k for k in json.loads((path / "target" / "manifest.json").read_text())["nodes"]
              if k.startswith("model.")]
    outs = []
    for flags in ((), ("--empty",)):
        run_dbt(path, "compile", *flags)
        out = envelope(run_cli("lineage", *models, "--project-dir", path, "--target-dir",
                               path / "target", "--dialect", "duckdb", "--version", "1.8"))
        outs.append(out["stdout"])
    compiled = path / "target" / "compiled" / "ferryline" / "models" / "staging" / "stg_sailings.sql"
    assert "where false limit 0" in compiled.read_text()
    plain, empty = outs
    assert plain["errors"] == empty["errors"] == []
    assert incoming(empty["lineage"]) == incoming(plain["lineage"])
    assert incoming(empty["lineage"])[M + "stg_sailings.sailing_id"] == \
        EXPECTED["stg_sailings.sailing_id"]
