// Column lineage of large selections over worker processes: each worker runs the per-model step
// (preparation, then column step) for chunks of models and hands back plain data; the parent adds
// it into the selection's graph in the models' order, so the result is the one-process result.
#include "morvalink/cli/lineage/lineage.pool.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "morvalink/cli/utils/pools.hpp"
#include "pyx/settings.hpp"

namespace morvalink::cli::lineage {

namespace pools = morvalink::cli::utils::pools;

namespace {

// Chunks shrink as the models run out (each takes a share of what is left), so that the workers
// finish together: large enough to keep the traffic between the processes low while much is
// left, a single model at the end.
constexpr long SHARES_PER_WORKER = 4;
constexpr long MAX_CHUNK = 16;
constexpr const char* MODULE = "morvalink.cli.lineage.lineage";
// What the fork server imports before it forks the workers.
const std::vector<std::string> POOL_PRELOAD = {MODULE,
                                               "morvalink.cli.lineage.parse",
                                               "morvalink.cli.lib.errors",
                                               "morvalink.cli.dbt.dialect",
                                               "sqlglot.optimizer",
                                               "sqlglot.dialects"};

// The cores this process may run on (its affinity), or the machine's where that is unknown.
long available_cores() {
    py::object os = pyx::imp("os");
    if (py::hasattr(os, "sched_getaffinity")) return long(py::len(os.attr("sched_getaffinity")(0)));
    py::object n = os.attr("cpu_count")();
    return n.is_none() ? 1 : n.cast<long>();
}

// ---- the worker ----------------------------------------------------------------------------

// What a worker keeps between its chunks: the per-model steps built from the parent's values.
struct PoolWorker {
    parse::ModelPreparer preparer;
    LineageRun run;
};

// Builds the worker's steps from the payload the parent handed over once for all workers (a file:
// sending it to each worker through its start-up pipe would start them one after another).
void pool_init(py::tuple handover) {
    py::tuple payload = pools::worker_start(handover);
    py::object dialect = payload[0];
    py::object find_replace_dict = payload[1], node_lookup = payload[2];
    py::object node_lookup_inv = payload[3], schema_replaced = payload[4];
    // The run reads nothing of the project but its dialect.
    py::object proj = pyx::attr("types", "SimpleNamespace")("dialect"_a = dialect);
    auto* worker = new PoolWorker{parse::ModelPreparer(dialect, find_replace_dict, schema_replaced,
                                                       node_lookup_inv, payload[5].cast<bool>()),
                                  LineageRun(proj, payload[6])};
    py::capsule owner(worker, [](void* w) { delete static_cast<PoolWorker*>(w); });
    worker->run.begin_ordered(payload[7], find_replace_dict, node_lookup, schema_replaced);
    pyx::imp(MODULE).attr("_pool_state") = owner;
    // What the worker holds now (the imported libraries, the lookups and schema) lives as long
    // as the worker: the collector's passes over the models' objects leave it out.
    pyx::attr("gc", "freeze")();
}

// One chunk of (relation name, compiled SQL): per model (preparation records, replaced name or
// None when the model has no tree, what its column step drew). Records travel as they are.
py::list pool_models(py::list chunk) {
    py::object state = pyx::imp(MODULE).attr("_pool_state");
    auto* worker =
        static_cast<PoolWorker*>(py::reinterpret_borrow<py::capsule>(state).get_pointer());
    py::list out;
    for (py::handle model : chunk) {
        parse::ModelResult r =
            worker->preparer.prepare(model[py::int_(0)], model[py::int_(1)], false);
        py::object key = r.ast.is_none() ? py::none() : py::object(py::str(pyx::str(r.key)));
        worker->run.add_prepared(r);
        out.append(py::make_tuple(r.errors, key, worker->run.take_model()));
    }
    return out;
}

}  // namespace

// ---- the run's side ------------------------------------------------------------------------

py::tuple LineageRun::take_model() {
    py::list names, edges, records;
    std::vector<int> position(acc_.names.size(), -1);
    int next = 0;
    for (size_t n = 0; n < acc_.names.size(); ++n)
        if (acc_.alive[n]) {
            position[n] = next++;
            names.append(py::str(acc_.names[n]));
        }
    for (size_t n = 0; n < acc_.names.size(); ++n) {
        if (!acc_.alive[n]) continue;
        for (int t : acc_.out_order[n]) {
            auto it = acc_.out[n].find(t);
            if (it == acc_.out[n].end()) continue;
            edges.append(py::make_tuple(position[n], position[t], int(it->second)));
        }
    }
    for (auto& r : records_) records.append(r.second);
    acc_ = KindGraph();
    records_.clear();
    return py::make_tuple(names, edges, records);
}

void LineageRun::apply_model(const std::string& model_name, py::handle taken) {
    std::vector<int> ids;
    for (py::handle name : taken[py::int_(0)]) ids.push_back(acc_.node(name.cast<std::string>()));
    for (py::handle edge : taken[py::int_(1)]) {
        py::tuple e = py::reinterpret_borrow<py::tuple>(edge);
        acc_.add_edge(ids[e[0].cast<size_t>()], ids[e[1].cast<size_t>()], e[2].cast<uint8_t>());
    }
    for (py::handle record : taken[py::int_(2)])
        records_.emplace_back(model_name, py::reinterpret_borrow<py::object>(record));
}

// ---- the parent ----------------------------------------------------------------------------

namespace {

// The workers' start method. The command may have threads running by the time the pool starts
// (the analytics client's, dbt's), and holds dbt, the manifest and its lookups, so the workers
// are not forks of this process: they are forked from a fork server, a fresh single-threaded
// interpreter that has imported the SQL library once for all of them. As with any such pool, a
// caller's own main script is run again in each worker (under the name __mp_main__), so a script
// that calls the lineage guards its work with `if __name__ == "__main__"`; `python -m morvalink`
// is not run again.
py::object pool_context(bool start) {
    return pools::fork_server(POOL_PRELOAD, start);
}

}  // namespace

// The number of worker processes for `n` models under the settings; 1 for one process.
long pool_workers(long n) {
    const long setting =
        long(pyx::read(pyx::settings::LINEAGE_WORKERS).value_or(available_cores()));
    const long min_models = long(pyx::count(pyx::settings::LINEAGE_POOL_MIN_MODELS));
    // A worker process of a pool (a caller's main script run again in a worker) starts none.
    const long workers = pools::worker_count(n, setting);
    if (workers < 2 || n < min_models) return 1;
    return workers;
}

void start_pool_early(long selected) {
    if (pool_workers(selected) < 2) return;
    pool_context(true);
}

bool run_models_in_pool(LineageRun& run, parse::Prepared& p, py::list models, bool use_for_lineage,
                        py::handle lineage_filters) {
    const long n = long(models.size());
    const long workers = pool_workers(n);
    if (workers < 2) return false;

    // What every worker needs, as plain data: the dialect (as the project holds it), the name
    // lookups, the schema, the filter values and the selected models in the run's order.
    py::list filters;
    if (!lineage_filters.is_none())
        for (py::handle v : lineage_filters)
            if (py::isinstance<py::str>(v)) filters.append(py::str(v.cast<std::string>()));
    py::tuple payload = py::make_tuple(
        p.dialect, p.find_replace_dict, p.node_lookup, p.node_lookup_inv, p.schema_replaced,
        use_for_lineage, lineage_filters.is_none() ? py::object(py::none()) : py::object(filters),
        run.ordered_models());

    py::list chunks;
    for (long i = 0; i < n;) {
        const long chunk = std::clamp((n - i) / (workers * SHARES_PER_WORKER), 1L, MAX_CHUNK);
        chunks.append(models[py::slice(py::int_(i), py::int_(i + chunk), py::none())]);
        i += chunk;
    }
    models = py::list();

    // The payload is handed over once for all the workers; the pool leaves no worker and no file
    // behind, however it ends. It runs from this thread alone (see pools::map).
    py::object module = pyx::imp(MODULE);
    pools::run(payload, [&](py::object handover) -> py::object {
        payload = py::tuple();
        py::list todo = chunks;
        chunks = py::list();
        pools::map(pool_context(false), workers, module.attr("_pool_init"),
                   module.attr("_pool_models"), handover, todo, [&](py::handle chunk_result) {
                       for (py::handle model : chunk_result) {
                           for (py::handle record : model[py::int_(0)]) p.errors.append(record);
                           py::object key = model[py::int_(1)];
                           if (!key.is_none()) run.apply_model(pyx::str(key), model[py::int_(2)]);
                       }
                   });
        return py::none();
    });
    return true;
}

void define_pool_functions(py::module_& m) {
    m.def("_pool_init", &pool_init, py::arg("handover"));
    m.def("_pool_models", &pool_models, py::arg("chunk"));
    m.def("_pool_workers", &pool_workers, py::arg("model_count"));
}

}  // namespace morvalink::cli::lineage
