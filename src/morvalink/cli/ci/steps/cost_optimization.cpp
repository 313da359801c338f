// The cost-optimisation placeholder: holds its check run's place until the check runs in the cloud.
#include "morvalink/cli/ci/steps/cost_optimization.hpp"

#include "morvalink/cli/ci/steps/base.hpp"

namespace morvalink::cli::ci::steps::cost_optimization {

constexpr const char* MODULE = "morvalink.cli.ci.steps.cost_optimization";

pybind11::object step_kind() {
    return pyx::attr(MODULE, "CostOptimizationCheck");
}

}  // namespace morvalink::cli::ci::steps::cost_optimization

MORVALINK_MODULE(cli_ci_steps_cost_optimization, m) {
    morvalink::cli::ci::steps::base::define_placeholder(
        m, {"CostOptimizationCheck", "cost_optimization", "Cost Optimization",
            "Analyzing for cost improvements",
            "Enable cost optimization in the Morvalink Cloud dashboard",
            &pyx::settings::COST_OPTIMIZATION_WAIT});
}
