"""The floor of the lineage benchmark: the SQL library's own work on a built dbt project, alone.

For every model of the project it reads the compiled SQL that dbt wrote, builds the model's schema
from catalog.json (the columns of the relations the model depends on), and runs what the column
lineage runs on each model: sqlglot.parse_one, sqlglot.optimizer.qualify.qualify (same options)
and sqlglot.optimizer.optimize with the same ten rules. Failures of single models are counted, not
raised. Prints one JSON line with the counts and the seconds spent per step.

    python bench/lineage_floor.py bench/out/project_100
"""
from __future__ import annotations

import argparse
import json
import sys
import time
from collections import Counter
from pathlib import Path

import orjson
import sqlglot
from sqlglot.optimizer import optimize
from sqlglot.optimizer.eliminate_ctes import eliminate_ctes
from sqlglot.optimizer.eliminate_joins import eliminate_joins
from sqlglot.optimizer.eliminate_subqueries import eliminate_subqueries
from sqlglot.optimizer.merge_subqueries import merge_subqueries
from sqlglot.optimizer.normalize import normalize
from sqlglot.optimizer.optimize_joins import optimize_joins
from sqlglot.optimizer.pushdown_predicates import pushdown_predicates
from sqlglot.optimizer.pushdown_projections import pushdown_projections
from sqlglot.optimizer.qualify import qualify
from sqlglot.optimizer.qualify_columns import quote_identifiers
from sqlglot.optimizer.unnest_subqueries import unnest_subqueries

# The optimizer rules of the column lineage, in its order.
RULES = (
    pushdown_projections,
    normalize,
    unnest_subqueries,
    pushdown_predicates,
    optimize_joins,
    eliminate_subqueries,
    merge_subqueries,
    eliminate_joins,
    eliminate_ctes,
    quote_identifiers,
)


def relation_columns(catalog: dict) -> dict[str, tuple[str, str, str, dict[str, str]]]:
    """unique id -> (database, schema, table, column name -> type) for every catalog entry."""
    out = {}
    for section in ("nodes", "sources"):
        for uid, entry in catalog.get(section, {}).items():
            meta = entry["metadata"]
            cols = {c["name"]: c["type"] for c in entry["columns"].values()}
            out[uid] = (meta["database"], meta["schema"], meta["name"], cols)
    return out


def model_schema(depends_on: list[str], relations: dict) -> dict:
    """The nested schema {database: {schema: {table: {column: type}}}} of the relations a model reads."""
    schema: dict = {}
    for uid in depends_on:
        if uid in relations:
            db, sch, table, cols = relations[uid]
            schema.setdefault(db, {}).setdefault(sch, {})[table] = cols
    return schema


def run(project: Path, dialect: str) -> dict:
    t0 = time.perf_counter()
    target = project / "target"
    manifest = orjson.loads((target / "manifest.json").read_bytes())
    catalog = orjson.loads((target / "catalog.json").read_bytes())
    relations = relation_columns(catalog)
    models = sorted(k for k, v in manifest["nodes"].items() if v["resource_type"] == "model")
    work = []
    for uid in models:
        node = manifest["nodes"][uid]
        sql = (project / node["compiled_path"]).read_text()
        work.append((uid, sql, model_schema(node["depends_on"]["nodes"], relations)))
    seconds = Counter(load=time.perf_counter() - t0)

    errors: Counter = Counter()
    for uid, sql, schema in work:
        step = "parse"
        try:
            t = time.perf_counter()
            ast = sqlglot.parse_one(sql, dialect=dialect)
            seconds["parse"] += time.perf_counter() - t
            step, t = "qualify", time.perf_counter()
            qualified = qualify(ast, dialect=dialect, schema=schema, validate_qualify_columns=False,
                                quote_identifiers=False, identify=False, infer_schema=True)
            seconds["qualify"] += time.perf_counter() - t
            step, t = "optimize", time.perf_counter()
            optimize(qualified, schema=schema, dialect=dialect, rules=RULES)
            seconds["optimize"] += time.perf_counter() - t
        except Exception as e:  # every failure of a model is counted, by step and kind
            seconds[step] += time.perf_counter() - t
            errors[f"{step}: {type(e).__name__}"] += 1
    seconds["total"] = time.perf_counter() - t0
    return {"models": len(models), "errors": dict(errors),
            "seconds": {k: round(v, 3) for k, v in seconds.items()}}


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("project", type=Path, help="a dbt project built with dbt run and docs generate")
    ap.add_argument("--dialect", default="duckdb")
    args = ap.parse_args(argv)
    sys.stdout.write(json.dumps(run(args.project, args.dialect)) + "\n")


if __name__ == "__main__":
    main()
