// The C++ API of morvalink.cli.transition: the before and after projects of one change.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cli::transition {
namespace py = pybind11;

// DBTTransition.create_for_ci: the main branch's project over `artifacts_dir_main` (its root the
// directory's parent) and the working copy's over `project_dir` and `target_dir`; dbt deps runs
// in the working copy when `deps`, and with `defer` the working copy defers to the main branch.
py::object create_for_ci(py::object project_dir, py::object target_dir,
                         py::object artifacts_dir_main, py::object dialect, py::object version,
                         py::object artifacts_dir_last_run, bool deps = true, bool defer = true);

}  // namespace morvalink::cli::transition
