// The C++ API of morvalink.cli.ci.steps.slim_ci: its step kind.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cli::ci::steps::slim_ci {

// SlimCICheck, the class whose instances the bot runs.
pybind11::object step_kind();

}  // namespace morvalink::cli::ci::steps::slim_ci
