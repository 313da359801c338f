// The C++ API of morvalink.cli.dbt.commands: the dbt sub-commands that take deferral options, and
// those that take no target path.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cli::dbt::commands {
namespace py = pybind11;

// DEFER_ELIGIBLE: the sub-commands that take "--defer" with "--state".
py::object defer_eligible();
// NOT_TARGET_ELIGIBLE: the sub-commands that take no "--target-path".
py::object not_target_eligible();

}  // namespace morvalink::cli::dbt::commands
