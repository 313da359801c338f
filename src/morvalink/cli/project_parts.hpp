// The pieces of DBTProject that live in their own files; project.cpp calls each on the class.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cli::project {
namespace py = pybind11;

// Profiles, warehouse connection, temporary profile and schema overrides (project_profiles.cpp).
void add_profile_methods(py::module_& m, py::object cls);
// Per-node run SQL files (project_run_sql.cpp).
void add_run_sql_methods(py::module_& m, py::object cls);
// A project method run in a child interpreter (project_child.cpp).
void add_child_methods(py::module_& m, py::object cls);

}  // namespace morvalink::cli::project
