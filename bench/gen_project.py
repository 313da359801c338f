"""Synthetic dbt projects on DuckDB for the lineage benchmark.

`ensure_project(n)` writes a dbt project of N models into bench/out/project_N (a layered DAG over a
few seeds and sources: models with CTEs, joins, WHERE, GROUP BY, HAVING, QUALIFY, window functions,
unions and wide selects), then builds it with the real dbt program (`dbt seed`, `dbt run`,
`dbt docs generate`), so that manifest.json, catalog.json and the compiled SQL exist. A built
project is reused by later calls; `force=True` rebuilds it.

    python bench/gen_project.py 100 1000        # build (or reuse) the projects of 100 and 1,000 models
"""
from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
OUT = HERE / "out"
DBT = str(Path(sys.executable).with_name("dbt"))
PROJECT = "bench_project"
DATABASE = "warehouse"  # the DuckDB file's stem, which is also its database name
# Bump when the generated text changes, so built projects of an older shape are rebuilt.
GENERATOR_VERSION = 1

SEEDS = ["seed_customers", "seed_orders", "seed_payments", "seed_events"]
SOURCES = {"raw_orders": "seed_orders", "raw_events": "seed_events"}  # source table -> seed it reads
SEED_ROWS = 200
CATEGORIES = ["alpha", "beta", "gamma", "delta"]
STATUSES = ["new", "open", "closed", "void"]
# Every staging and layered model outputs these columns (wide models add more), with unique ids,
# so any model can read or join any other without row blow-up when dbt builds the tables.
CORE = ["id", "customer_id", "category", "status", "amount", "qty", "created_at"]
WIDE_EXTRA = 40


def seed_csv(seed_index: int) -> str:
    rnd = random.Random(seed_index)
    lines = [",".join(CORE)]
    for i in range(1, SEED_ROWS + 1):
        lines.append(",".join([
            str(i), str(rnd.randint(1, 40)), rnd.choice(CATEGORIES), rnd.choice(STATUSES),
            f"{rnd.uniform(1, 500):.2f}", str(rnd.randint(1, 9)),
            f"2024-{rnd.randint(1, 12):02d}-{rnd.randint(1, 28):02d} 0{rnd.randint(0, 9)}:00:00",
        ]))
    return "\n".join(lines) + "\n"


def core_select(alias: str = "", amount: str | None = None) -> str:
    """The core projection list, optionally from a table alias and with another amount expression."""
    p = f"{alias}." if alias else ""
    cols = [f"{p}{c}" for c in CORE]
    if amount is not None:
        cols[CORE.index("amount")] = f"{amount} as amount"
    return ",\n    ".join(cols)


# ---- model templates: each takes the refs of its parents (1 or 2) and returns the model's SQL --

def t_cte_filter(p, i):
    return f"""with src as (
    select * from {p[0]}
),
filtered as (
    select {core_select(amount='amount * 1.1')}
    from src
    where status <> 'void' and qty > {i % 3}
)
select * from filtered
"""


def t_join(p, i):
    return f"""with a as (
    select * from {p[0]}
),
b as (
    select id, customer_id, amount, category from {p[1]}
)
select
    a.id,
    a.customer_id,
    coalesce(b.category, a.category) as category,
    a.status,
    a.amount + coalesce(b.amount, 0) as amount,
    a.qty,
    a.created_at
from a
left join b on a.id = b.id and a.customer_id = b.customer_id
where a.amount > {i % 7}
"""


def t_group_having(p, i):
    return f"""select
    min(id) as id,
    customer_id,
    category,
    max(status) as status,
    sum(amount) as amount,
    cast(sum(qty) as integer) as qty,
    max(created_at) as created_at
from {p[0]}
where created_at >= timestamp '2024-01-01'
group by customer_id, category
having sum(qty) > {i % 2} and count(*) >= 1
"""


def t_qualify(p, i):
    return f"""select
    {core_select()}
from {p[0]}
qualify row_number() over (partition by customer_id order by created_at desc, id) <= {3 + i % 5}
"""


def t_window(p, i):
    return f"""with base as (
    select * from {p[0]}
)
select
    id,
    customer_id,
    category,
    status,
    sum(amount) over (partition by customer_id order by created_at, id
                      rows between unbounded preceding and current row) as amount,
    coalesce(lag(qty) over (partition by category order by id), qty) as qty,
    created_at
from base
"""


def t_union(p, i):
    return f"""select
    {core_select()}
from {p[0]}
where id % 2 = 0
union all
select
    {core_select()}
from {p[1]}
where id % 2 = 1
"""


def t_using_join(p, i):
    return f"""select
    id,
    l.customer_id,
    l.category,
    r.status,
    l.amount * 2 - r.amount as amount,
    l.qty,
    l.created_at
from {p[0]} as l
inner join (select id, status, amount from {p[1]} where qty >= {i % 3}) as r using (id)
"""


def t_case(p, i):
    return f"""select
    id,
    customer_id,
    case when amount > 100 then 'big' when amount > 10 then 'mid' else category end as category,
    upper(status) as status,
    round(amount, 2) as amount,
    qty + {i % 4} as qty,
    created_at
from {p[0]}
where status in ('new', 'open', 'closed') or id in (select id from {p[0]} where qty > 5)
"""


def t_wide(p, i):
    extra = ",\n    ".join(
        f"{['amount', 'qty', 'id', 'customer_id'][k % 4]} * {k + 1} + {i % 10} as w_{k:02d}"
        for k in range(WIDE_EXTRA))
    return f"""select
    {core_select()},
    {extra}
from {p[0]}
"""


TEMPLATES = [  # (template, number of parents)
    (t_cte_filter, 1), (t_join, 2), (t_group_having, 1), (t_qualify, 1), (t_window, 1),
    (t_union, 2), (t_using_join, 2), (t_case, 1), (t_wide, 1),
]


def layout(n: int) -> list[list[str]]:
    """Model names per layer: layer 0 is staging (one model per seed and source, fewer for tiny N),
    the others split the remaining models evenly over up to 8 layers."""
    staging = [f"stg_{name}" for name in SEEDS + list(SOURCES)][: max(1, min(n // 8, len(SEEDS) + len(SOURCES)))]
    rest = n - len(staging)
    n_layers = max(1, min(8, rest // 3)) if rest > 0 else 0
    layers = [staging]
    for layer in range(1, n_layers + 1):
        count = rest // n_layers + (1 if layer <= rest % n_layers else 0)
        layers.append([f"m{layer}_{k:05d}" for k in range(count)])
    return layers


def write_project(root: Path, n: int) -> None:
    if root.exists():
        shutil.rmtree(root)
    (root / "seeds").mkdir(parents=True)
    (root / "models" / "staging").mkdir(parents=True)
    (root / "dbt_project.yml").write_text(f"""name: {PROJECT}
version: "1.0.0"
config-version: 2
profile: {PROJECT}
model-paths: ["models"]
seed-paths: ["seeds"]
target-path: "target"
models:
  {PROJECT}:
    +materialized: table
seeds:
  {PROJECT}:
    +column_types:
      id: integer
      customer_id: integer
      category: varchar
      status: varchar
      amount: double
      qty: integer
      created_at: timestamp
""")
    (root / "profiles.yml").write_text(f"""{PROJECT}:
  target: dev
  outputs:
    dev:
      type: duckdb
      path: {DATABASE}.duckdb
      threads: 8
""")
    for k, seed in enumerate(SEEDS):
        (root / "seeds" / f"{seed}.csv").write_text(seed_csv(k))
    sources = "\n".join(f"      - name: {table}\n        identifier: {seed}" for table, seed in SOURCES.items())
    (root / "models" / "staging" / "sources.yml").write_text(
        f"version: 2\nsources:\n  - name: raw\n    schema: main\n    tables:\n{sources}\n")

    layers = layout(n)
    for name in layers[0]:
        base = name[len("stg_"):]
        rel = f"{{{{ source('raw', '{base}') }}}}" if base in SOURCES else f"{{{{ ref('{base}') }}}}"
        (root / "models" / "staging" / f"{name}.sql").write_text(
            f"select\n    {core_select()}\nfrom {rel}\nwhere id is not null\n")

    rnd = random.Random(n)
    made = 0  # templates go round over all layered models, so ten models already use every one
    for layer in range(1, len(layers)):
        folder = root / "models" / f"layer_{layer:02d}"
        folder.mkdir()
        for k, name in enumerate(layers[layer]):
            template, n_parents = TEMPLATES[made % len(TEMPLATES)]
            made += 1
            # Mostly the layer right above, sometimes any earlier one.
            parents = []
            while len(parents) < n_parents:
                src_layer = layer - 1 if rnd.random() < 0.7 else rnd.randrange(0, layer)
                cand = rnd.choice(layers[src_layer])
                if cand not in parents:
                    parents.append(cand)
                elif len(layers[src_layer]) == 1 and all(len(l) == 1 for l in layers[:layer]):
                    parents.append(cand)  # a tiny project may have a single candidate
            # Children of a wide model read only its core columns (or all of them through a star).
            refs = [f"{{{{ ref('{p}') }}}}" for p in parents]
            (folder / f"{name}.sql").write_text(template(refs, k))


def run_dbt(root: Path, *args: str) -> None:
    env = dict(os.environ, DBT_PROFILES_DIR=str(root), DBT_SEND_ANONYMOUS_USAGE_STATS="false",
               DO_NOT_TRACK="1")
    proc = subprocess.run([DBT, *args], cwd=root, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"dbt {' '.join(args)} failed in {root}:\n{proc.stdout[-4000:]}\n{proc.stderr[-2000:]}")


def project_dir(n: int, out: Path = OUT) -> Path:
    return out / f"project_{n}"


def model_ids(root: Path) -> list[str]:
    """The unique ids of the project's models, from its manifest."""
    manifest = json.loads((root / "target" / "manifest.json").read_bytes())
    return sorted(k for k, v in manifest["nodes"].items() if v["resource_type"] == "model")


def ensure_project(n: int, out: Path = OUT, force: bool = False, log=print) -> tuple[Path, float | None]:
    """Builds the project of N models unless a complete build of this generator exists; returns
    (project folder, seconds spent building, or None when reused)."""
    root = project_dir(n, out)
    marker = root / ".built.json"
    stamp = {"generator": GENERATOR_VERSION, "models": n}
    if not force and marker.is_file() and json.loads(marker.read_text()) == stamp:
        return root, None
    start = time.perf_counter()
    write_project(root, n)
    for step in (("seed",), ("run",), ("docs", "generate")):
        t0 = time.perf_counter()
        run_dbt(root, *step)
        log(f"  [{n} models] dbt {' '.join(step)}: {time.perf_counter() - t0:.1f} s")
    marker.write_text(json.dumps(stamp))
    return root, time.perf_counter() - start


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("sizes", nargs="+", type=int, help="numbers of models")
    ap.add_argument("--out", type=Path, default=OUT, help="folder of the built projects")
    ap.add_argument("--force", action="store_true", help="rebuild even when a built project exists")
    args = ap.parse_args(argv)
    for n in args.sizes:
        root, took = ensure_project(n, args.out, args.force)
        print(f"{root}: " + ("reused" if took is None else f"built in {took:.1f} s"))


if __name__ == "__main__":
    main()
