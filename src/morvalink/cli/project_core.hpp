// Shared internals of DBTProject's core files (project.cpp, project_dbt.cpp, project_nodes.cpp).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "morvalink/cli/project_parts.hpp"

namespace morvalink::cli::project {

// Adds a method `name` to `cls` (a class built with py::class_ or any Python class); `fn` takes
// `py::object self` first. Extra arguments are pybind11 annotations (py::arg, docs). A method of
// the same name is replaced, not overloaded.
template <typename Fn, typename... Extra>
void def_method(py::object cls, const char* name, Fn&& fn, const Extra&... extra) {
    py::cpp_function cf(std::forward<Fn>(fn), py::name(name), py::is_method(cls), extra...);
    cls.attr(name) = cf;
}

// Runs `body` inside the Python context manager `cm`; its __exit__ runs however the body ends,
// and the body's error goes on to the caller unless __exit__ raises one of its own.
py::object with_context(py::object cm, const std::function<py::object()>& body);

// The version's components: the first character of each dot-separated part of its text, read as
// a decimal integer. A part that is empty or does not begin with a digit raises ValueError.
std::vector<int> version_list(py::handle version);

// The name by which dbt selects a node and by which messages name it: the last dot-separated part
// of the id, or for a versioned model (model.pkg.name.v2) its name and version ("name.v2").
std::string node_name(const std::string& node_id);

// The project field holding the private profiles directories of the overrides running for it
// (innermost last); dbt runs get the innermost one as "--profiles-dir" (project_profiles.cpp).
inline constexpr const char* PROFILES_OVERRIDE_FIELD = "_profiles_override_dirs";

// Lets go of the warehouse environment that an adapter keeps for the whole process between dbt
// runs (dbt-duckdb holds its database open in a class attribute from 1.9 on). Every in-process run
// starts and ends without one, so a run never works on the database of an earlier run's project
// (two projects with the same relative database path) and a forked child never inherits an open
// database handle.
void release_warehouse_environment();

// The name by which dbt selects `node_id` (node_name), refused with ValueError before any dbt run
// when it or the id begins with "-": on a dbt command line it would be read as an option.
std::string checked_selector(const std::string& node_id);
// Whether `node_id` could be selected on a dbt command line (checked_selector would not refuse it).
bool selectable(const std::string& node_id);

// Runs `body` holding the lock of the project's target directory (an advisory lock on the
// directory itself, waited for). Our dbt runs that write into the target directory and the reads
// that depend on them run under it, so two of our processes on one project never read an artifact
// that the other's dbt run is half-way through writing. Reentrant within the process; a target
// directory that is missing is created first when its parent exists, and one that cannot be
// locked is used without the lock.
py::object with_target_lock(py::handle self, const std::function<py::object()>& body);

// The mapping under `key` of the loaded artifact `artifact` ("manifest" or "catalog"); raises
// ValueError naming the artifact's file and what it lacks when the artifact is not a JSON object
// or has no such mapping. With `optional`, a missing key gives None.
py::object artifact_section(py::handle self, const char* artifact, const char* key,
                            bool optional = false);

// True when `obj` holds a mapping (a loaded artifact).
bool is_mapping(py::handle obj);

// Helpers of the foundations, looked up when called.
inline py::object files_fn(const char* name) {
    return pyx::attr("morvalink.cli.utils.files_and_directories", name);
}
inline py::object path_join() {
    return pyx::attr("os.path", "join");
}
inline bool path_exists(py::handle path) {
    return pyx::truthy(pyx::attr("os.path", "exists")(path));
}

// dbt command lines and runs, docs generation and compilation (project_dbt.cpp).
void add_dbt_methods(py::module_& m, py::object cls);
// Model graph, node selection, relation names and compiled SQL (project_nodes.cpp).
void add_node_methods(py::module_& m, py::object cls);

}  // namespace morvalink::cli::project
