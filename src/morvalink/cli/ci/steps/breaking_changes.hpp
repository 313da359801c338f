// The C++ API of morvalink.cli.ci.steps.breaking_changes: its step kind.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cli::ci::steps::breaking_changes {

// BreakingChangesCheck, the class whose instances the bot runs.
pybind11::object step_kind();

}  // namespace morvalink::cli::ci::steps::breaking_changes
