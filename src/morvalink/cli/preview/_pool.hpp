// The per-node fan-out shared by the warehouse checks: pre-flight, calling process or pool.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "morvalink/cli/project.hpp"
#include "pyx/pyx.hpp"

namespace morvalink::cli::preview::pool {
namespace py = pybind11;

// True while one fan-out's pre-flight governs this process: in every pool worker, and in the
// calling process while it runs the workers itself. A worker then neither parses nor compiles the
// project on its own; the pre-flight in the caller did what was needed once.
bool preflight_done();

// One node's SQL after the pre-flight: the text, or none with the records that say why.
struct NodeSql {
    py::object node_id;
    py::object sql;   // the caller's text or the compiled file's; none when there is none
    py::list errors;  // why there is none: the project's records (missing, not UTF-8, ...)
};

// Starts the fork server of the checks' pool now when a call of `worker` (of `module`) on
// `node_count` nodes of `dialect` ("postgres", ...) takes the pool road, so that it imports the
// workers' libraries while the command prepares the call.
void start_early(const std::string& dialect, size_t node_count, const char* module,
                 const char* worker);

// Runs the worker `module`.`worker` as worker(proj, *item) for each item (a tuple) and returns
// the records in item order: in the calling process when `in_process`, otherwise on a pool of
// min(len(items), proj.max_threads) processes forked from the command's fork server, each
// holding its own copy of the project and its own working copy of the project directory. No
// items: no pool, no calls. An interruption stops the workers (their queries cancelled) and
// the pool leaves no process or temporary file behind.
py::list run(py::object proj, const char* module, const char* worker, const py::list& items,
             bool in_process);

// The calling-process road is taken for exactly one node or a DuckDB project.
bool stays_in_process(py::object proj, size_t node_count);

// {"success": true, "stdout": [record.to_dict() ...], "stderr": ""}.
py::dict success_envelope(const py::list& records);
// {"success": false, "stdout": the outcome's stdout, "stderr": its stderr}.
py::dict failure_envelope(const project::DbtOutcome& outcome);

// The project's dialect as its value text ("duckdb", "bigquery", ...).
std::string dialect_of(py::handle proj);

// A node output record class `name` on module `m` (pyx::record_class): `errors` and then `fields`,
// all required, by position or by name; to_dict gives {"errors": [record.to_dict() ...] (none:
// []), then each of `fields` with its value as stored}.
py::object output_class(py::module_& m, const char* name, std::vector<std::string> fields,
                        const std::string& doc);

// A check of nodes by their SQL (validation, preview), from the pre-flight to the result
// envelope. The pre-flight, in the caller: an empty selection gives the empty success envelope
// (no compile, which would compile every node, and no pool); with `recompile` or `defer` the
// nodes are compiled first and a failed compile gives its failure envelope (a node whose name
// dbt would misread is not compiled: it gets its record, and the other nodes go on). Each node's
// SQL is then its text in `compiled_sql_list` (empty or None: none given) or else its compiled
// file, read through the project's reader (one lock, one dbt compile for the nodes whose compiled
// file is missing, one record for each node whose file is missing or unreadable; pairs stop at
// the shorter list). The worker `module`.`worker` runs, as `run` runs it, on the item `item`
// gives for each node with SQL; a node without SQL gets `without_sql`'s record in its place, and
// the envelope holds the records in node order.
using NodeItem = std::function<py::tuple(const NodeSql&)>;
using NodeRecord = std::function<py::object(const NodeSql&)>;
py::dict check_nodes(py::object proj, py::object node_ids, py::object compiled_sql_list,
                     py::object recompile, py::object defer, const char* module, const char* worker,
                     const NodeItem& item, const NodeRecord& without_sql);

}  // namespace morvalink::cli::preview::pool
