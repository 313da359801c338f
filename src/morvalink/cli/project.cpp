// The project model: one dbt project on disk, its artifacts, and every way of running dbt for it.
#include "morvalink/cli/project_parts.hpp"

namespace morvalink::cli::project {

// Instances keep their fields in their __dict__; methods are C++.
struct DBTProject {};

static void init(py::module_& m) {
    py::class_<DBTProject> cls(m, "DBTProject", py::dynamic_attr());
    add_profile_methods(m, cls);
    add_run_sql_methods(m, cls);
    add_child_methods(m, cls);
}

}  // namespace morvalink::cli::project

MORVALINK_MODULE(cli_project, m) { morvalink::cli::project::init(m); }
