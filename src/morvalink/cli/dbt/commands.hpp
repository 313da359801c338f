// The C++ API of morvalink.cli.dbt.commands: the dbt sub-commands that take deferral options,
// those that take no target path, and those that create or replace relations.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cli::dbt::commands {
namespace py = pybind11;

// DEFER_ELIGIBLE: the sub-commands that take "--defer" with "--state".
py::object defer_eligible();
// NOT_TARGET_ELIGIBLE: the sub-commands that take no "--target-path".
py::object not_target_eligible();
// Whether the sub-command `word` creates or replaces relations in the warehouse (run, build, seed,
// snapshot, clone, and retry, which repeats one of them).
bool writes_relations(py::handle word);

}  // namespace morvalink::cli::dbt::commands
