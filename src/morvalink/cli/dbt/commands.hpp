// The C++ API of morvalink.cli.dbt.commands: the dbt sub-commands that take deferral options,
// those that take no target path, those that create or replace relations, and those whose results
// dbt's later commands read.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cli::dbt::commands {
namespace py = pybind11;

// DEFER_ELIGIBLE: the sub-commands that take "--defer" with "--state".
py::object defer_eligible();
// NOT_TARGET_ELIGIBLE: the sub-commands that take no "--target-path".
py::object not_target_eligible();
// Whether the dbt command line `words` (its sub-command after dbt's global options) creates or
// replaces relations in the warehouse: run, build, seed, snapshot, clone, and retry, which repeats
// one of them.
bool writes_relations(const py::list& words);
// Whether dbt's later commands read the results that the dbt command line `words` leaves in the
// target directory: `retry` repeats run, build, seed, snapshot, test, compile, clone, run-operation,
// docs generate and retry itself from run_results.json, and the `result:` and `source_status:`
// selectors read run_results.json and sources.json (source freshness).
bool leaves_results(const py::list& words);

}  // namespace morvalink::cli::dbt::commands
