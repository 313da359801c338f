// The C++ API of morvalink.cli.project that other modules call: the project class and its profile
// overrides, the dbt outcome, node names and selectors, the target directory's lock, the reader of
// compiled SQL and the loaded artifacts' sections.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pyx/pyx.hpp"

namespace morvalink::cli::project {
namespace py = pybind11;

// DBTProject, the project model's class.
py::object project_class();

// DBTProject.set_schema_temporarily: a decorator that runs the function it wraps with the schema
// given in its argument `schema_arg_name` in the active target of a private copy of profiles.yml.
py::object set_schema_temporarily(py::str schema_arg_name);
// DBTProject.patch_profile_temporarily: a decorator that runs the method it wraps (its first
// argument the project) with the project dialect's profile-key rules of `dialect_attribute_dict`
// applied to the active target, in a private copy of profiles.yml removed afterwards.
py::object patch_profile_temporarily(py::object dialect_attribute_dict);

// What one dbt run gives back (run_dbt_command, dbt_parse, dbt_compile, dbt_docs_generate, and
// the slim CI build): the texts dbt wrote to standard output and standard error during the run,
// unchanged, and its success flag. Python sees it as the triple (stdout, stderr, success).
struct DbtOutcome {
    py::object stdout_text;
    py::object stderr_text;
    py::object success;

    // The outcome that a Python triple holds; of a longer sequence (a runner result), its first
    // three items.
    static DbtOutcome of(py::handle value);
    // The Python triple (stdout, stderr, success).
    py::tuple to_python() const;
    // The success flag's truth value.
    bool succeeded() const;
};

// The name by which dbt selects a node and by which messages name it: the last dot-separated part
// of the id, or for a versioned model (model.pkg.name.v2) its name and version ("name.v2").
std::string node_name(const std::string& node_id);
// The name by which the records of a missing node or SQL file ("Node not found: ", "Compiled SQL
// not found for ", "Run SQL not found for ") name it: the id's last dot-separated part ("v3" for
// a versioned model.shop.orders.v3), as callers that match these texts expect.
std::string id_last_part(const std::string& node_id);

// The name by which dbt selects `node_id` (node_name), refused with ValueError before any dbt run
// when it or the id begins with "-" (on a dbt command line it would be read as an option) or the
// name holds a space (dbt would read two selectors).
std::string checked_selector(const std::string& node_id);
// Why checked_selector refuses `node_id` ("its name ... and dbt would ..."), or "". With `spaces`
// false a name holding a space passes: only one that dbt would read as an option is refused.
std::string unselectable_reason(const std::string& node_id, bool spaces = true);

// Runs `body` holding the lock of the project's target directory (an advisory lock on the
// directory itself, waited for). Our dbt runs that write into the target directory and the reads
// that depend on them run under it, so two of our processes on one project never read an artifact
// that the other's dbt run is half-way through writing. Reentrant within the process; a target
// directory that is missing is created first when its parent exists, and one that cannot be
// locked is used without the lock.
py::object with_target_lock(py::handle self, const std::function<py::object()>& body);

// The dbt compile that a command reading compiled SQL runs for it (the lineage, the warehouse
// checks): dbt_compile of `node_ids` with its JSON artifacts (the manifest that `update_manifest`
// re-reads is the compile's), with deferral when `defer`, holding the target directory's lock.
// The run_results.json there is left as it was: dbt's later commands (retry, the result:
// selectors) read the results of the user's own last run, never those of a compile the user did
// not ask for.
DbtOutcome compile_for_reading(py::handle self, py::handle node_ids, bool update_manifest,
                               bool defer);

// One node's compiled SQL as read_compiled_sql gives it.
struct CompiledSql {
    py::object node_id;
    py::object sql;   // the text; None when there is none
    py::list errors;  // why there is none: the node's records (empty when `sql` is a text)
};

// The one reader of compiled SQL for many nodes (the lineage and the warehouse checks): the
// compiled SQL of each of `node_ids`, in order, read holding the target directory's lock once for
// the whole batch, so that no dbt run of ours rewrites a file while it is read. The nodes whose
// compiled file is missing are compiled together by one dbt compile first (which re-reads the
// manifest with `update_manifest`); a node whose name dbt would misread is never put on its
// command line. A node the manifest does not know, one whose path leaves the project (a climbing
// or absolute path, a link out of it), and one whose file is still missing or is not UTF-8 text
// gets its record, as get_compiled_sql gives it, and None; the other nodes go on.
std::vector<CompiledSql> read_compiled_sql(py::handle self, py::handle node_ids,
                                           bool update_manifest);

// The mapping under `key` of the loaded artifact `artifact` ("manifest" or "catalog"); raises
// ValueError naming the artifact's file and what it lacks when the artifact is not a JSON object
// or has no such mapping. With `optional`, a missing key gives None.
py::object artifact_section(py::handle self, const char* artifact, const char* key,
                            bool optional = false);

// True when `obj` holds a mapping (a loaded artifact).
bool is_mapping(py::handle obj);

}  // namespace morvalink::cli::project
