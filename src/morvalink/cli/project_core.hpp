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
