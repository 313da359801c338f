// What the files of morvalink.cli.project share: project.cpp defines the class and calls each
// part's add_*_methods on it; project.<part>.cpp holds one group of its methods.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "morvalink/cli/project.hpp"
#include "morvalink/cli/utils/files_and_directories.hpp"
#include "pyx/lib.hpp"

namespace morvalink::cli::project {

// Adds a method `name` to `cls` (a class built with py::class_ or any Python class); `fn` takes
// `py::object self` first. Extra arguments are pybind11 annotations (py::arg, docs). A method of
// the same name is replaced, not overloaded.
template <typename Fn, typename... Extra>
void def_method(py::object cls, const char* name, Fn&& fn, const Extra&... extra) {
    py::cpp_function cf(std::forward<Fn>(fn), py::name(name), py::is_method(cls), extra...);
    cls.attr(name) = cf;
}

// The call of a method decorated with a per-dialect table (keyed by dialects or their value
// texts) that the wrapper keeps in its attribute `field`: the project is the first argument; the
// method runs as it is when the table has nothing for the project's dialect, else through
// `run(project, entry, call)`.
using DialectRun = std::function<py::object(py::object proj, py::object entry,
                                            const std::function<py::object()>& call)>;
py::object call_with_dialect_entry(py::object wrapper, const char* field, py::args args,
                                   py::kwargs kwargs, const DialectRun& run);

// The version's components: the first character of each dot-separated part of its text, read as
// a decimal integer. A part that is empty or does not begin with a digit raises ValueError.
std::vector<int> version_list(py::handle version);

// The project field holding the private profiles directories of the overrides running for it
// (innermost last); dbt runs get the innermost one as "--profiles-dir" (project.profiles.cpp).
inline constexpr const char* PROFILES_OVERRIDE_FIELD = "_profiles_override_dirs";

// Lets go of the warehouse environment that an adapter keeps for the whole process between dbt
// runs (dbt-duckdb holds its database open in a class attribute from 1.9 on). Every in-process run
// starts and ends without one, so a run never works on the database of an earlier run's project
// (two projects with the same relative database path) and a forked child never inherits an open
// database handle.
void release_warehouse_environment();

namespace files = utils::files_and_directories;

// The module's own attributes: the round-trip YAML reader and writer of project and profile files,
// and the class of dbt's argument records.
inline constexpr const char* MODULE = "morvalink.cli.project";
inline py::object yaml() {
    return pyx::attr(MODULE, "yaml");
}
inline py::object args_class() {
    return pyx::attr(MODULE, "DBTArgs");
}

// dbt command lines and runs, docs generation and compilation (project.dbt.cpp).
void add_dbt_methods(py::module_& m, py::object cls);
// Model graph, node selection, relation names and compiled SQL (project.nodes.cpp).
void add_node_methods(py::module_& m, py::object cls);

// Profiles, warehouse connection, temporary profile and schema overrides (project.profiles.cpp).
void add_profile_methods(py::module_& m, py::object cls);
// Per-node run SQL files (project.run_sql.cpp).
void add_run_sql_methods(py::module_& m, py::object cls);
// A project method run in a child interpreter (project.child.cpp).
void add_child_methods(py::module_& m, py::object cls);

// Child processes and in-process runs (project.process.cpp).
// Runs the program `argv` in `cwd` with `env` (None: ours) and waits for it; returns (standard
// output text, standard error text, exit status). The child reads no input, has a session and
// process group of its own with our terminating signals passed on to it, and on Linux is killed
// when this process dies. An error while waiting (an interruption) stops the child first.
py::tuple run_child_process(py::object argv, py::object cwd, py::object env);
// Makes the file writes of dbt's in-process runs whole: dbt's writers of its artifacts and compiled
// SQL, wherever its loaded modules imported them by name, are replaced by ones that write a
// temporary file beside the target and rename it over it (the same text), so an interruption, or
// a reader in another process, never meets a half-written manifest. Called before each run, for
// the modules loaded since.
void make_dbt_writes_whole();
// Runs `body` with a new private temporary folder (mode 0700), removed afterwards however the body
// ends, with what is in it: dbt's runs keep their temporary files there, so a run that was given
// up on or killed leaves none behind.
py::object with_private_tempdir(const std::function<py::object(py::object dir)>& body);
// Runs `body` with standard input at end of file (descriptor 0 and sys.stdin) and descriptor 1
// captured, both restored afterwards; returns what reached descriptor 1 as text.
py::object run_with_private_descriptors(const std::function<void()>& body);

}  // namespace morvalink::cli::project
