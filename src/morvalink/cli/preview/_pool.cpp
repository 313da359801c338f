// The per-node fan-out of the warehouse checks: the pre-flight in the caller, the calling-process
// road, and the pool whose workers each run dbt in a working copy of the project directory.
#include "morvalink/cli/preview/_pool.hpp"

#include <signal.h>

#include <algorithm>

#include "morvalink/cli/lib/errors.hpp"
#include "morvalink/cli/project.hpp"
#include "morvalink/cli/utils/pools.hpp"
#include "pyx/classes.hpp"
#include "pyx/lib.hpp"
#include "pyx/signals.hpp"

namespace morvalink::cli::preview::pool {

namespace {

const char* MODULE = "morvalink.cli.preview._pool";

namespace pools = morvalink::cli::utils::pools;

// Set for the length of a calling-process run, and for the life of a pool worker.
bool g_preflight_done = false;

struct PreflightScope {
    bool saved;
    PreflightScope() : saved(g_preflight_done) { g_preflight_done = true; }
    ~PreflightScope() { g_preflight_done = saved; }
};

py::object os() {
    return pyx::imp("os");
}

// Mirrors the directory `src` into `dst`: real folders, files linked. The checks' own temporary
// macro files are left out.
void mirror_dir(py::object src, py::object dst) {
    py::object join = pyx::lib::path_join();
    pyx::lib::makedirs()(dst, "exist_ok"_a = true);
    for (auto step : os().attr("walk")(src)) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(step);
        py::object rel = pyx::lib::relpath()(t[0], src);
        py::object here = join(dst, rel);
        for (auto d : t[1]) pyx::lib::makedirs()(join(here, d), "exist_ok"_a = true);
        for (auto f : t[2]) {
            std::string name = pyx::str(f);
            if (name.size() > 14 && name.compare(name.size() - 14, 14, ".morvalink.sql") == 0)
                continue;
            if (!name.empty() && name[0] == '.' && name.size() > 4 &&
                name.compare(name.size() - 4, 4, ".tmp") == 0)
                continue;
            os().attr("symlink")(join(t[0], f), join(here, f));
        }
    }
}

// Gives this worker's copy of the project a directory of its own: every entry of the project
// root is linked into it, except the target directory and dbt's logs (the worker gets its own, so
// no two dbt runs write the same partial-parse file or log) and the macro directory, which is
// mirrored so that the worker's temporary macros are seen by its own dbt runs alone. Compiled
// SQL, the manifest and the catalog are still read where the caller left them.
void isolate(py::object proj, py::object dir) {
    py::object join = pyx::lib::path_join();
    py::object root = pyx::lib::realpath()(proj.attr("dbt_root_path"));
    py::object target = pyx::lib::realpath()(proj.attr("target_path"));
    py::object macro = pyx::lib::realpath()(proj.attr("macro_path"));

    py::object macro_rel = pyx::lib::relpath()(macro, root);
    std::string macro_rel_text = pyx::str(macro_rel);
    bool macro_inside = macro_rel_text != "." && macro_rel_text.rfind("..", 0) != 0;
    std::string macro_top = macro_rel_text.substr(0, macro_rel_text.find('/'));

    if (pyx::lib::exists(root)) {
        for (auto entry : os().attr("listdir")(root)) {
            py::object full = join(root, entry);
            std::string name = pyx::str(entry);
            if (name == "logs" || name == "target") continue;
            if (pyx::lib::realpath()(full).equal(target)) continue;
            if (macro_inside && name == macro_top) continue;
            os().attr("symlink")(full, join(dir, entry));
        }
    }
    py::object own_target = join(dir, "target");
    pyx::lib::makedirs()(own_target, "exist_ok"_a = true);
    py::object partial = join(target, "partial_parse.msgpack");
    if (pyx::lib::exists(partial))
        pyx::attr("shutil", "copyfile")(partial, join(own_target, "partial_parse.msgpack"));
    if (macro_inside) {
        py::object own_macro = join(dir, macro_rel);
        if (pyx::lib::exists(macro))
            mirror_dir(macro, own_macro);
        else
            pyx::lib::makedirs()(own_macro, "exist_ok"_a = true);
        proj.attr("macro_path") = own_macro;
    }
    proj.attr("dbt_root_path") = dir;
    proj.attr("target_path") = own_target;
}

// ---- what a pool worker runs (pickled by reference to this module) ------------------------------

// `shared` is (the pool's hand-over, the check's module, its worker's name).
void worker_init(py::tuple shared) {
    g_preflight_done = true;
    // The pool library stops a worker with SIGUSR1.
    py::object proj = pools::worker_start(shared[0], {SIGUSR1});
    isolate(proj, pools::worker_folder());
}

void worker_exit(py::tuple) {
    pools::worker_end();
}

py::object worker_call(py::tuple shared, py::args item) {
    py::object fn = pyx::imp(pyx::str(shared[1])).attr(shared[2]);
    return pools::worker_task([&]() { return fn(pools::worker_state(), *item); },
                              [] { pyx::raise(pyx::attr("mpire.exception", "StopWorker"), ""); });
}

// What the checks' fork server imports: the pool library's worker side, dbt's runner and the
// project's adapter, and the check's module (with the SQL library for the lineage preparation of
// the full validation).
std::vector<std::string> preload(const std::string& dialect, const char* module,
                                 const char* worker) {
    std::vector<std::string> names = {"mpire.worker",
                                      "dbt.cli.main",
                                      "dbt.task.run_operation",
                                      "dbt.adapters." + dialect,
                                      "morvalink.cli.utils.pools",
                                      MODULE,
                                      module};
    if (std::string(worker) == "get_validation")
        for (const char* name : {"morvalink.cli.lineage.parse", "sqlglot.optimizer"})
            names.push_back(name);
    return names;
}

// The pre-flight of check_nodes: the nodes' SQL, the given texts first (see check_nodes). A node
// with records in `refused` (it was not compiled) and no given text is not read: those records
// say why it has no SQL.
std::vector<NodeSql> resolve_sql(py::object proj, const py::list& ids, const py::list& sqls,
                                 const std::vector<py::list>& refused) {
    std::vector<NodeSql> out;
    size_t n = std::min(py::len(ids), py::len(sqls));
    py::list to_read;
    std::vector<size_t> read_for;
    for (size_t i = 0; i < n; ++i) {
        NodeSql entry{ids[i], py::none(), py::list()};
        py::object given = sqls[i];
        if (!given.is_none() && pyx::truthy(given)) {
            entry.sql = given;
        } else if (py::len(refused[i])) {
            entry.errors = refused[i];
        } else {
            to_read.append(ids[i]);
            read_for.push_back(i);
        }
        out.push_back(entry);
    }
    if (read_for.empty()) return out;
    std::vector<project::CompiledSql> read = project::read_compiled_sql(proj, to_read, true);
    for (size_t k = 0; k < read_for.size(); ++k) {
        out[read_for[k]].sql = read[k].sql;
        out[read_for[k]].errors = read[k].errors;
    }
    return out;
}

// The compile step of check_nodes: the nodes of `ids` that dbt can select, compiled together. A
// node whose name dbt would misread (a space in it) is never put on its command line: it gets
// its record in `refused` (by position) while the others go on. None, or the failure envelope of
// a failed compile.
py::object compile_nodes(py::object proj, const py::list& ids, py::object defer,
                         std::vector<py::list>& refused) {
    py::list selectable;
    for (size_t i = 0; i < py::len(ids); ++i) {
        const std::string id = pyx::str(ids[i]);
        const std::string reason = project::unselectable_reason(id);
        if (reason.empty()) {
            selectable.append(ids[i]);
            continue;
        }
        refused[i].append(lib::errors::node_error(
            ids[i], lib::errors::Kind::MISCELLANEOUS_ERROR,
            "Refusing to compile " + project::node_name(id) + ": " + reason, proj.attr("dialect")));
    }
    if (py::len(selectable) == 0) return py::none();  // no selection would compile every node
    auto outcome = project::compile_for_reading(proj, selectable, true, pyx::truthy(defer));
    if (!outcome.succeeded()) return failure_envelope(outcome);
    return py::none();
}

// The pre-flight of check_nodes: the empty envelope of an empty selection, the failure envelope
// of a failed compile, or None with `nodes` filled in.
py::object prepare(py::object proj, py::object node_ids, py::object compiled_sql_list,
                   py::object recompile, py::object defer, std::vector<NodeSql>& nodes) {
    if (py::len(node_ids) == 0) return success_envelope(py::list());
    py::list ids = pyx::to_list(node_ids);
    std::vector<py::list> refused(py::len(ids));
    if (pyx::truthy(recompile) || pyx::truthy(defer)) {
        py::object failed = compile_nodes(proj, ids, defer, refused);
        if (!failed.is_none()) return failed;
    }
    py::list sqls;
    if (compiled_sql_list.is_none() || py::len(compiled_sql_list) == 0) {
        for (size_t i = 0; i < py::len(ids); ++i) sqls.append(py::none());
    } else {
        sqls = pyx::to_list(compiled_sql_list);
    }
    nodes = resolve_sql(proj, ids, sqls, refused);
    return py::none();
}

}  // namespace

bool preflight_done() {
    return g_preflight_done;
}

void start_early(const std::string& dialect, size_t node_count, const char* module,
                 const char* worker) {
    if (node_count < 2 || dialect == "duckdb") return;
    pools::fork_server(preload(dialect, module, worker), true);
}

bool stays_in_process(py::object proj, size_t node_count) {
    if (node_count == 1) return true;
    return pyx::str(proj.attr("dialect").attr("value")) == "duckdb";
}

py::list run(py::object proj, const char* module, const char* worker, const py::list& items,
             bool in_process) {
    py::list records;
    if (py::len(items) == 0) return records;
    if (in_process) {
        PreflightScope scope;
        py::object fn = pyx::imp(module).attr(worker);
        for (auto item : items) records.append(fn(proj, *py::reinterpret_borrow<py::tuple>(item)));
        return records;
    }
    long jobs = pools::worker_count(long(py::len(items)), proj.attr("max_threads").cast<long>());
    py::module_ self = pyx::imp(MODULE);
    // Workers forked from this command's fork server rather than spawned: still a pool of that
    // size started fresh for this call, each worker with its own copy of the project.
    pools::fork_server(preload(dialect_of(proj), module, worker), true);
    // The pool library ignores SIGINT in this process while it starts each worker (a worker forked
    // from this process would inherit the handler otherwise), and a Ctrl-C that reaches this
    // process alone meanwhile is lost. Its workers come from the fork server, which sets theirs
    // itself: here each start holds the interruption back until the worker has started instead.
    py::object library = pyx::imp("mpire.pool");
    py::object ignoring = library.attr("DisableKeyboardInterruptSignal");
    library.attr("DisableKeyboardInterruptSignal") = pyx::interruption_deferral_class();
    py::object result = pyx::finally(
        [&] {
            return pools::run(proj, [&](py::object handover) {
                py::tuple shared = py::make_tuple(handover, module, worker);
                py::object pool =
                    pyx::attr("mpire", "WorkerPool")("n_jobs"_a = jobs, "shared_objects"_a = shared,
                                                     "start_method"_a = "forkserver");
                return pyx::with_context(pool, [&]() -> py::object {
                    return pool.attr("map")(self.attr("worker_call"), items,
                                            "worker_init"_a = self.attr("worker_init"),
                                            "worker_exit"_a = self.attr("worker_exit"));
                });
            });
        },
        [&] { library.attr("DisableKeyboardInterruptSignal") = ignoring; });
    for (auto r : result) records.append(r);
    return records;
}

py::dict success_envelope(const py::list& records) {
    py::list dicts;
    for (auto r : records) dicts.append(r.attr("to_dict")());
    py::dict out;
    out["success"] = py::bool_(true);
    out["stdout"] = dicts;
    out["stderr"] = py::str("");
    return out;
}

py::dict failure_envelope(const project::DbtOutcome& outcome) {
    py::dict out;
    out["success"] = py::bool_(false);
    out["stdout"] = outcome.stdout_text;
    out["stderr"] = outcome.stderr_text;
    return out;
}

std::string dialect_of(py::handle proj) {
    return pyx::str(proj.attr("dialect").attr("value"));
}

py::object output_class(py::module_& m, const char* name, std::vector<std::string> fields,
                        const std::string& doc) {
    std::vector<pyx::Param> params{{"errors"}};
    for (const auto& field : fields) params.push_back({field});
    py::cpp_function to_dict(
        [fields](py::object self) {
            py::list errors;
            py::object given = self.attr("errors");
            if (!given.is_none())
                for (auto e : given) errors.append(e.attr("to_dict")());
            py::dict out;
            out["errors"] = errors;
            for (const auto& field : fields) out[py::str(field)] = self.attr(field.c_str());
            return out;
        },
        py::arg("self"));
    return pyx::record_class(m, name, params, doc, {{"to_dict", pyx::method(to_dict)}});
}

py::dict check_nodes(py::object proj, py::object node_ids, py::object compiled_sql_list,
                     py::object recompile, py::object defer, const char* module, const char* worker,
                     const NodeItem& item, const NodeRecord& without_sql) {
    std::vector<NodeSql> nodes;
    py::object early = prepare(proj, node_ids, compiled_sql_list, recompile, defer, nodes);
    if (!early.is_none()) return early;
    py::list items;
    for (auto& n : nodes)
        if (!n.sql.is_none()) items.append(item(n));
    py::list done = run(proj, module, worker, items, stays_in_process(proj, nodes.size()));
    py::list records;
    size_t next = 0;
    for (auto& n : nodes) {
        if (!n.sql.is_none())
            records.append(done[next++]);
        else
            records.append(without_sql(n));
    }
    return success_envelope(records);
}

}  // namespace morvalink::cli::preview::pool

MORVALINK_MODULE(cli_preview__pool, m) {
    using namespace morvalink::cli::preview::pool;
    m.def("worker_init", &worker_init, py::arg("shared"),
          "Starts a pool worker: its project copy gets a working directory of its own.");
    m.def("worker_exit", &worker_exit, py::arg("shared"),
          "Ends a pool worker: its working directory is removed.");
    m.def("worker_call", &worker_call, py::arg("shared"),
          "Runs the check's worker on the worker's project copy and one item.");
    m.def("preflight_done", &preflight_done);
}
