// The C++ API of morvalink.cli.ci.steps.cost_optimization: its step kind.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cli::ci::steps::cost_optimization {

// CostOptimizationCheck, the class whose instances the bot runs.
pybind11::object step_kind();

}  // namespace morvalink::cli::ci::steps::cost_optimization
