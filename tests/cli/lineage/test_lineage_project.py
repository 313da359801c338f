"""Column lineage of a project: per-model failures become records while the other models keep
their lineage."""
from __future__ import annotations

import gc
from pathlib import Path

import pytest
from sqlglot import exp

from morvalink.cli.lineage.lineage import get_lineage
from morvalink.cli.lineage.parse import polyparse
from morvalink.cli.project import DBTProject

P = "model.colin_cases."
A = "seed.colin_cases.accounts."


def project(path: Path) -> DBTProject:
    return DBTProject(dbt_root_path=str(path), target_path=str(path / "target"), dialect="duckdb",
                      version="1.8", manifest_req=True, catalog_req=True)


def links(col):
    return {(link["source"], link["target"]): sorted(link["ntype"]) for link in col["links"]}


def test_records_for_failing_models_and_lineage_for_the_others(project_copy, monkeypatch):
    path = project_copy("colin_cases")
    proj = project(path)
    # a model whose compiled SQL cannot be found, one that does not parse
    proj.manifest["nodes"][P + "downstream"]["original_file_path"] = "models/ghost.sql"
    (path / "target/compiled/colin_cases/models/unioned.sql").write_text("select from from (")
    # a model whose column graph fails: the library breaks on its CTE
    original_pop = exp.Expression.pop

    def pop(self):
        if isinstance(self, exp.CTE) and self.alias == "explode":
            raise RuntimeError("cannot detach explode")
        return original_pop(self)
    monkeypatch.setattr(exp.Expression, "pop", pop)

    models = [k for k in proj.manifest["nodes"] if k.startswith("model.")]
    col, table, errors, paths = get_lineage(proj, models, 0, 0)
    assert gc.get_freeze_count() == 0  # the caller's objects are the collector's again
    records = {(e.node_id, e.to_dict()["type"]): e.to_dict() for e in errors}
    assert records[(P + "downstream", "FileNotFoundError")]["msg"] == "Compiled SQL not found for downstream"
    assert (P + "unioned", "ParseError") in records
    assert records[(P + "ambiguous", "OptimizeError")]["msg"].startswith("Ambiguous column 'bonus'")
    cycle = records[(P + "swapping", "CycleError")]
    assert cycle["msg"].startswith("Cycle detected: [(") and "'r.a'" in cycle["msg"]
    # the column step's record carries the model's processed SQL, as the preparation renders it
    rendered = [sql for key, sql in polyparse(proj, [P + "swapping"], 0, 0)[0].items()
                if key.endswith("swapping")]
    assert rendered and cycle["context"]["sql"] == rendered[0]
    assert records[(P + "exploding", "MiscellaneousError")]["msg"] == "cannot detach explode"
    # the preparation's records come first
    kinds = [e.to_dict()["type"] for e in errors]
    assert kinds.index("CycleError") > kinds.index("FileNotFoundError")

    got = links(col)
    assert got[(A + "id", P + "balances.id")] == ["as_is"]
    assert got[(A + "region", P + "balances.region")] == ["transform"]
    assert got[(A + "opened_on", P + "balances.id")] == ["filter"]
    assert got[(A + "id", P + "ambiguous.id")] == ["as_is", "join_key"]  # kept despite its record
    assert not [k for k in got if k[1].startswith((P + "swapping", P + "exploding"))]
    # catalog columns of models without lineage are still nodes
    nodes = {n["id"] for n in col["nodes"]}
    assert {P + "swapping.a", P + "exploding.balance", P + "unioned.value"} <= nodes
    assert paths[P + "balances"] == "models/balances.sql"


def test_where_filter_pushed_into_join_and_lineage_through_cte(project_copy):
    proj = project(project_copy("colin_cases"))
    col, _, errors, _ = get_lineage(proj, [P + "paid_totals"], 0, 0)
    got = links(col)
    pay = "seed.colin_cases.payments."
    assert got[(pay + "status", P + "paid_totals.amount")] == ["filter"]
    assert got[(pay + "account_id", P + "paid_totals.id")] == ["join_key"]
    assert got[(P + "balances.id", P + "paid_totals.id")] == ["as_is", "join_key"]


@pytest.mark.parametrize("filters, admitted", [
    (["join_key"], {"join_key"}),
    (["filter"], {"filter", "having", "qualify"}),
    (["having"], {"having"}),
])
def test_filters_keep_lineage_through_ctes(project_copy, filters, admitted):
    proj = project(project_copy("colin_cases"))
    col, _, _, _ = get_lineage(proj, [P + "paid_totals"], 0, 0, filters)
    got = links(col)
    assert all(set(kinds) <= admitted for kinds in got.values())
    if "join_key" in admitted:
        assert got[(P + "balances.id", P + "paid_totals.id")] == ["join_key"]


def test_union_outputs_named_by_first_branch(project_copy):
    proj = project(project_copy("colin_cases"))
    col, _, _, _ = get_lineage(proj, [P + "unioned"], 0, 0)
    targets = {t for _, t in links(col)}
    assert targets == {P + "unioned.account_key", P + "unioned.value"}


@pytest.mark.parametrize("node_ids, unknown", [
    ([], []),
    (["model.colin_cases.nope"], ["model.colin_cases.nope"]),
    # an id the manifest knows that is no node of the model graph selects nothing, and is no
    # typo; an unknown id given twice gets one record
    (["macro.dbt.run_query", "seed.colin_cases.nope", "seed.colin_cases.nope"],
     ["seed.colin_cases.nope"]),
])
def test_selection_of_nothing_gives_empty_graphs(project_copy, node_ids, unknown):
    proj = project(project_copy("colin_cases"))
    col, table, errors, paths = get_lineage(proj, node_ids, 0, 1)
    assert (col["nodes"], col["links"], table["nodes"], table["links"]) == ([], [], [], [])
    assert [e.to_dict() for e in errors] == [
        {"node_id": i, "type": "FileNotFoundError", "msg": "Node not found: nope",
         "dialect": proj.dialect, "context": None} for i in unknown]
    assert paths == {}


def test_column_the_catalog_lacks_gives_a_record_and_no_edge(project_copy):
    path = project_copy("colin_cases")
    # the compiled SQL reads a column added after the catalog was written
    compiled = path / "target/compiled/colin_cases/models/balances.sql"
    compiled.write_text(compiled.read_text().replace("balance\n", "balance,\n    fresh_col\n", 1))
    assert "fresh_col" in compiled.read_text()
    col, _, errors, _ = get_lineage(project(path), [P + "balances"], 0, 0)
    msgs = [e.msg for e in errors if e.node_id == P + "balances"]
    assert any("could not follow" in m and "accounts" in m and "fresh_col" in m for m in msgs), msgs
    got = links(col)
    assert not [k for k in got if k[0].endswith(".fresh_col")]
    assert got[(A + "id", P + "balances.id")] == ["as_is"]  # the rest of the model stays
