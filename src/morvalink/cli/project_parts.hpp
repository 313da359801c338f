// The pieces of DBTProject that live in their own files; project.cpp calls each on the class.
#pragma once

#include <functional>

#include "pyx/pyx.hpp"

namespace morvalink::cli::project {
namespace py = pybind11;

// Profiles, warehouse connection, temporary profile and schema overrides (project_profiles.cpp).
void add_profile_methods(py::module_& m, py::object cls);
// Per-node run SQL files (project_run_sql.cpp).
void add_run_sql_methods(py::module_& m, py::object cls);
// A project method run in a child interpreter (project_child.cpp).
void add_child_methods(py::module_& m, py::object cls);

// Child processes and in-process runs (project_process.cpp).
// Runs the program `argv` in `cwd` with `env` (None: ours) and waits for it; returns (standard
// output text, standard error text, exit status). The child reads no input, has a session and
// process group of its own with our terminating signals passed on to it, and on Linux is killed
// when this process dies. An error while waiting (an interruption) stops the child first.
py::tuple run_child_process(py::object argv, py::object cwd, py::object env);
// Runs `body` with standard input at end of file (descriptor 0 and sys.stdin) and descriptor 1
// captured, both restored afterwards; returns what reached descriptor 1 as text.
py::object run_with_private_descriptors(const std::function<void()>& body);

}  // namespace morvalink::cli::project
