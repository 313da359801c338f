"""Column-lineage cases from tests/fixtures/lineage_cases/cases.yml: every case is a real dbt model
on DuckDB over seed tables, and its typed edges come from `python -m morvalink lineage`."""
from __future__ import annotations

import collections
import csv
import functools
import json
import re
import shutil
import uuid
from pathlib import Path

import pytest
import yaml

from conftest import FIXTURES, envelope, run_cli, run_dbt

CASES_FILE = FIXTURES / "lineage_cases" / "cases.yml"
DATA = yaml.safe_load(CASES_FILE.read_text())
PROJECT = "lineage_cases"
SEED = f"seed.{PROJECT}."
MODEL = f"model.{PROJECT}."
FILTERS = {"as_is": {"as_is"}, "filter": {"filter", "having", "qualify"}, "join_key": {"join_key"}}


def write_project(root: Path) -> None:
    (root / "models").mkdir(parents=True)
    (root / "seeds").mkdir()
    (root / "dbt_project.yml").write_text(
        f"name: {PROJECT}\nversion: '1.0'\nconfig-version: 2\nprofile: {PROJECT}\n"
        f"models:\n  {PROJECT}:\n    +materialized: table\n")
    (root / "profiles.yml").write_text(
        f"{PROJECT}:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n"
        f"      path: {PROJECT}.duckdb\n      schema: main\n      threads: 4\n")
    for table, row in DATA["tables"].items():
        with open(root / "seeds" / f"{table}.csv", "w", newline="") as f:
            writer = csv.writer(f)
            writer.writerow(row)
            writer.writerow([str(v) for v in row.values()])
    for name, case in DATA["cases"].items():
        (root / "models" / f"{name}.sql").write_text(case["sql"])


def lineage_of_cases(root: Path, filters: tuple[str, ...] = (), env: dict | None = None,
                     extra: tuple[str, ...] = ()):
    args = [MODEL + name for name in (*DATA["cases"], *extra)]
    for f in filters:
        args += ["--filter", f]
    return run_cli("lineage", *args, "--predecessor-depth", "1", "--successor-depth", "0",
                   "--project-dir", root, "--target-dir", root / "target", "--dialect", "duckdb",
                   "--version", "1.8",
                   env={"MORVALINK_ANALYTICS_HOST": "http://127.0.0.1:9", **(env or {})},
                   timeout=300)


@functools.lru_cache(maxsize=None)
def run_lineage(root: Path, filters: tuple[str, ...]) -> dict:
    return envelope(lineage_of_cases(root, filters))["stdout"]


def age_the_catalog(root: Path) -> None:
    """The cases whose catalog entry is older than their SQL: `catalog: missing` drops the entry,
    `later_sql` is the model's SQL compiled after the catalog was written."""
    catalog_file = root / "target" / "catalog.json"
    catalog = json.loads(catalog_file.read_text())
    relations = {n["name"]: n["relation_name"]
                 for n in json.loads((root / "target" / "manifest.json").read_text())["nodes"].values()
                 if n["resource_type"] == "seed"}
    for name, case in DATA["cases"].items():
        if case.get("catalog") == "missing":
            del catalog["nodes"][MODEL + name]
        if "later_sql" in case:
            sql = re.sub(r"\{\{ ref\('(\w+)'\) \}\}", lambda m: relations[m[1]], case["later_sql"])
            (root / "target" / "compiled" / PROJECT / "models" / f"{name}.sql").write_text(sql)
    catalog_file.write_text(json.dumps(catalog))


@pytest.fixture(scope="module")
def project(tmp_path_factory) -> Path:
    root = tmp_path_factory.mktemp("cases") / PROJECT
    write_project(root)
    for step in (("seed",), ("run",), ("docs", "generate")):
        run_dbt(root, *step)
    age_the_catalog(root)
    return root


def short(node_id: str) -> str:
    return node_id.removeprefix(SEED).removeprefix(MODEL)


def incoming(out: dict, model: str) -> dict:
    """output column -> {upstream table.column -> sorted kinds} for one model."""
    got = collections.defaultdict(dict)
    prefix = MODEL + model + "."
    for link in out["lineage"]["links"]:
        if link["target"].startswith(prefix):  # the column's name may hold dots of its own
            got[link["target"].removeprefix(prefix)][short(link["source"])] = sorted(link["ntype"])
    return got


def expected_edges(case: dict, admitted: set[str] | None = None) -> dict:
    out = {}
    for column, edges in case["edges"].items():
        kept = {}
        for upstream, kinds in (edges or {}).items():
            kinds = sorted(k for k in kinds if admitted is None or k in admitted)
            if kinds:
                kept[upstream] = kinds
        out[column] = kept
    return out


@pytest.mark.parametrize("name", sorted(DATA["cases"]))
def test_case(project, name):
    case = DATA["cases"][name]
    out = run_lineage(project, ())
    got = incoming(out, name)
    assert {c: got.get(c, {}) for c in case["edges"]} == expected_edges(case)
    assert set(got) <= set(case["edges"]), "edges into columns the case does not list"
    # the model's nodes are the output columns the warehouse made; no edge from a column a table
    # lacks
    nodes = {n["id"] for n in out["lineage"]["nodes"] if n["id"].startswith(MODEL + name + ".")}
    assert nodes == {MODEL + name + "." + c for c in case["edges"]}
    for link in out["lineage"]["links"]:
        if link["target"].startswith(MODEL + name + "."):
            table, column = short(link["source"]).split(".")
            upstream = DATA["tables"].get(table) or DATA["cases"][table]["edges"]
            assert column in upstream, link
    records = [e["msg"] for e in out["errors"] if e["node_id"] == MODEL + name]
    if "error" in case:
        assert any(case["error"] in m for m in records), records
    else:
        assert records == []


@pytest.mark.parametrize("kind", sorted(FILTERS))
def test_filters_admit_the_composed_kinds(project, kind):
    out = run_lineage(project, (kind,))
    for name, case in DATA["cases"].items():
        got = incoming(out, name)
        want = {c: e for c, e in expected_edges(case, FILTERS[kind]).items() if e}
        assert {c: e for c, e in got.items() if e} == want, name


def test_pool_gives_the_one_process_output(project):
    """The rewritten forms and the records of the column step come out of the worker processes as
    they come out of one process (one hash seed for both: a partial selection's table graph lists
    its nodes in the order of a set)."""
    seed = {"PYTHONHASHSEED": "0"}
    one = lineage_of_cases(project, env={"MORVALINK_LINEAGE_WORKERS": "1", **seed})
    pool = lineage_of_cases(project, env={"MORVALINK_LINEAGE_WORKERS": "3",
                                          "MORVALINK_LINEAGE_POOL_MIN_MODELS": "0", **seed})
    assert envelope(one)["success"]
    assert pool.stdout == one.stdout


def links_and_records(out: dict) -> tuple[set, set]:
    return ({(link["source"], link["target"], tuple(sorted(link["ntype"])))
             for link in out["lineage"]["links"]},
            {(e["node_id"], e["type"], e["msg"]) for e in out["errors"]})


# an ephemeral model, inlined as a CTE into the model that reads it
EPHEMERAL = {
    "paid_orders": "{{ config(materialized='ephemeral') }}\n"
                   "select id, customer_id, amount from {{ ref('orders') }} where status = 'paid'\n",
    "paid_by_region": "select c.region, sum(p.amount) as total\n"
                      "from {{ ref('paid_orders') }} as p\n"
                      "inner join {{ ref('customers') }} as c on c.id = p.customer_id\n"
                      "group by c.region\n",
}


def test_cases_compiled_with_empty(project, tmp_path):
    """dbt's --empty compiles every ref and source into a derived table that reads no rows; each
    case, and a model that reads an ephemeral one, has the lineage it has when compiled without."""
    root = tmp_path / PROJECT
    shutil.copytree(project, root)
    for name, sql in EPHEMERAL.items():
        (root / "models" / f"{name}.sql").write_text(sql)
    outs = {}
    for flags in ((), ("--empty",)):
        run_dbt(root, "compile", *flags)
        outs[flags] = envelope(lineage_of_cases(root, extra=("paid_by_region",)))["stdout"]
    compiled = (root / "target" / "compiled" / PROJECT / "models" / "paid_by_region.sql").read_text()
    assert "where false limit 0" in compiled
    links, records = links_and_records(outs[()])
    assert links_and_records(outs[("--empty",)]) == (links, records)
    assert (SEED + "orders.status", MODEL + "paid_by_region.total", ("filter",)) in links


PG_PROJECT = "pg_cases"


@pytest.fixture(scope="module")
def pg_cases(pg_cluster, tmp_path_factory) -> Path:
    """The PostgreSQL cases as a dbt project in a schema of its own on the private cluster, run
    and documented."""
    root = tmp_path_factory.mktemp("pg") / PG_PROJECT
    (root / "models").mkdir(parents=True)
    (root / "dbt_project.yml").write_text(
        f"name: {PG_PROJECT}\nversion: '1.0'\nconfig-version: 2\nprofile: {PG_PROJECT}\n"
        f"models:\n  {PG_PROJECT}:\n    +materialized: table\n")
    (root / "profiles.yml").write_text(pg_cluster.profile(PG_PROJECT, "s_" + uuid.uuid4().hex[:10]))
    for name, case in DATA["postgres"].items():
        (root / "models" / f"{name}.sql").write_text(case["sql"])
    for step in (("run",), ("docs", "generate")):
        run_dbt(root, *step)
    return root


def lineage_of_pg_cases(root: Path) -> dict:
    proc = run_cli("lineage", *[f"model.{PG_PROJECT}." + name for name in DATA["postgres"]],
                   "--predecessor-depth", "1", "--successor-depth", "0", "--project-dir", root,
                   "--target-dir", root / "target", "--dialect", "postgres", "--version", "1.8",
                   timeout=300)
    return envelope(proc)["stdout"]


def test_postgres_cases(pg_cases):
    """LATERAL subqueries and the element rows of unnest and generate_series, with and without
    LATERAL, WITH ORDINALITY and column alias lists, on PostgreSQL itself."""
    cases = DATA["postgres"]
    model = f"model.{PG_PROJECT}."
    out = lineage_of_pg_cases(pg_cases)
    got = {name: {} for name in cases}
    for link in out["lineage"]["links"]:
        name, _, column = link["target"].removeprefix(model).partition(".")
        got[name].setdefault(column, {})[link["source"].removeprefix(model)] = sorted(link["ntype"])
    assert got == {name: {c: e for c, e in expected_edges(case).items() if e}
                   for name, case in cases.items()}
    assert {n["id"] for n in out["lineage"]["nodes"]} == {
        model + name + "." + c for name, case in cases.items() for c in case["edges"]}
    assert out["errors"] == []


def test_postgres_cases_compiled_with_empty(pg_cases, tmp_path):
    """dbt-postgres gives the derived tables of --empty an alias of their own, after which the
    models' own aliases stand: the lineage is the one of the plain compile."""
    root = tmp_path / PG_PROJECT
    shutil.copytree(pg_cases, root)
    outs = []
    for flags in ((), ("--empty",)):
        run_dbt(root, "compile", *flags)
        outs.append(lineage_of_pg_cases(root))
    compiled = (root / "target" / "compiled" / PG_PROJECT / "models" / "latest_order.sql").read_text()
    assert "where false limit 0) _dbt_limit_subq_customers c" in compiled
    assert links_and_records(outs[1]) == links_and_records(outs[0])
    assert outs[1]["errors"] == []


def stored_lineage(root: Path, dialect: str, relations: dict, columns: dict, compiled: dict,
                   selected: list[str], types: dict | None = None) -> dict:
    """No warehouse of `dialect` here: its artifacts as dbt writes them (relation names, catalog
    columns by node id, their types where `types` gives them by node id and column, else NUMBER,
    compiled SQL of the models), and the lineage of the selected models."""
    target = root / "target"
    (target / "compiled" / "stored" / "models").mkdir(parents=True)
    (root / "dbt_project.yml").write_text("name: stored\nversion: '1.0'\nconfig-version: 2\nprofile: stored\n")
    nodes = {uid: {"resource_type": "model", "unique_id": uid, "name": uid.split(".")[-1],
                   "original_file_path": f"models/{uid.split('.')[-1]}.sql", "relation_name": rel}
             for uid, rel in relations.items()}
    # every model with SQL reads the models without, and those with whose relation name it holds
    tables = [uid for uid in relations if uid not in compiled]
    parents = {uid: tables + [other for other in compiled if other != uid and relations[other] in sql]
               for uid, sql in compiled.items()}
    manifest = {"nodes": nodes, "sources": {}, "disabled": {}, "child_map": {},
                "parent_map": {uid: parents.get(uid, []) for uid in relations}}
    types = types or {}
    catalog = {"nodes": {uid: {"unique_id": uid, "columns": {
        c: {"name": c, "type": types.get(uid, {}).get(c, "NUMBER"), "index": i + 1}
        for i, c in enumerate(cols)}} for uid, cols in columns.items()}, "sources": {}}
    (target / "manifest.json").write_text(json.dumps(manifest))
    (target / "catalog.json").write_text(json.dumps(catalog))
    for uid, sql in compiled.items():
        (target / "compiled" / "stored" / "models" / f"{uid.split('.')[-1]}.sql").write_text(sql)
    proc = run_cli("lineage", *selected, "--predecessor-depth", "1", "--successor-depth", "0",
                   "--project-dir", root, "--target-dir", target, "--dialect", dialect,
                   "--version", "1.8", env={"MORVALINK_ANALYTICS_HOST": "http://127.0.0.1:9"})
    return envelope(proc)["stdout"]


def test_snowflake_names_from_a_stored_catalog(tmp_path):
    """Snowflake names an unaliased expression by its upper-cased text, which the catalog lists
    and the lineage takes."""
    o, t = "model.stored.orders", "model.stored.totals"
    out = stored_lineage(
        tmp_path, "snowflake",
        {o: "ANALYTICS.SALES.ORDERS", t: "ANALYTICS.SALES.TOTALS"},
        {o: ["CUSTOMER_ID", "AMOUNT"],
         t: ["CUSTOMER_ID", "MAX(AMOUNT)", "COUNT(*)", "MAX(AMOUNT) * 2"]},
        {t: "select customer_id, max(amount), count(*), max(amount) * 2\n"
            "from ANALYTICS.SALES.ORDERS\ngroup by customer_id\n"},
        [t])
    got = collections.defaultdict(dict)
    for link in out["lineage"]["links"]:
        got[link["target"]][link["source"]] = sorted(link["ntype"])
    o, t = o + ".", t + "."
    assert got == {
        t + "customer_id": {o + "customer_id": ["as_is", "group_by"]},
        t + "max(amount)": {o + "amount": ["transform"], o + "customer_id": ["group_by"]},
        t + "count(*)": {o + "customer_id": ["group_by"]},
        t + "max(amount) * 2": {o + "amount": ["transform"], o + "customer_id": ["group_by"]},
    }
    assert out["errors"] == []


@pytest.mark.parametrize("dialect", sorted(DATA["stored"]))
def test_stored_dialect_cases(tmp_path, dialect):
    """The star forms, GROUP BY ALL, NATURAL JOIN and element rows of the other warehouses, columns
    of parameterised types, and relation names that are no plain identifiers there, each case a
    model over the dialect's stored tables or other cases (all of them in one run)."""
    stored = DATA["stored"][dialect]
    fold = str.upper if dialect == "snowflake" else str
    table_ids = {table: "model.stored." + table for table in stored["relations"]}
    relations = {table_ids[table]: rel for table, rel in stored["relations"].items()}
    columns = {table_ids[table]: cols for table, cols in stored["tables"].items()}
    types = {table_ids[table]: t for table, t in stored.get("types", {}).items()}
    names = dict(stored["relations"])
    for name, case in stored["cases"].items():
        names[name] = fold(case.get("relation", stored["models"]).format(name=name))
        relations["model.stored." + name] = names[name]
    compiled = {}
    for name, case in stored["cases"].items():
        uid = "model.stored." + name
        columns[uid] = [fold(c) for c in case["edges"]]
        compiled[uid] = case["sql"].format(**names)
    out = stored_lineage(tmp_path, dialect, relations, columns, compiled, list(compiled), types)
    got = {name: {} for name in stored["cases"]}
    for link in out["lineage"]["links"]:
        model, _, column = link["target"].removeprefix("model.stored.").partition(".")
        got[model].setdefault(column, {})[link["source"].removeprefix("model.stored.")] = \
            sorted(link["ntype"])
    assert got == {name: {c: e for c, e in expected_edges(case).items() if e}
                   for name, case in stored["cases"].items()}
    assert out["errors"] == []


@pytest.mark.parametrize("dialect", sorted(DATA["empty"]["forms"]))
def test_stored_empty_forms(tmp_path, dialect):
    """Each form of the derived table that dbt's --empty reads a relation through on the other
    warehouses, in each case beside the same model compiled without it: the same edges."""
    empty = DATA["empty"]
    fold = str.upper if dialect == "snowflake" else str
    pattern = DATA["stored"][dialect]["models"]
    relation = {t: fold(pattern.format(name=t)) for t in empty["tables"]}
    ids = {t: "model.stored." + t for t in empty["tables"]}
    relations = {ids[t]: relation[t] for t in empty["tables"]}
    columns = {ids[t]: [fold(c) for c in cols] for t, cols in empty["tables"].items()}
    compiled = {}
    for name, case in empty["cases"].items():
        if dialect not in case.get("dialects", [dialect]):
            continue
        places = set(re.findall(r"\{([\w-]+)\}", case["sql"]))
        plain = {p: relation.get(p, f"__dbt__cte__{p}") for p in places}
        variants = {name: plain}
        for i, form in enumerate(empty["forms"][dialect]):
            variants[f"{name}__empty_{i}"] = {
                p: form.format(rel=rel, name=rel.rpartition(".")[2].strip('`"'))
                for p, rel in plain.items()}
        for model, names in variants.items():
            relations["model.stored." + model] = fold(pattern.format(name=model))
            compiled["model.stored." + model] = case["sql"].format(**names)
    out = stored_lineage(tmp_path, dialect, relations, columns, compiled, list(compiled))
    got = collections.defaultdict(dict)
    for link in out["lineage"]["links"]:
        model, _, column = link["target"].removeprefix("model.stored.").partition(".")
        got[model][column, link["source"]] = sorted(link["ntype"])
    assert out["errors"] == []
    for model in compiled:
        model = model.removeprefix("model.stored.")
        name = model.partition("__empty_")[0]
        assert any("filter" in kinds for kinds in got[name].values()), name
        assert got[model] == got[name], (model, compiled["model.stored." + model])
