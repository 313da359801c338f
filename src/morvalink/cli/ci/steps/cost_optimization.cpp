// The cost-optimisation placeholder: holds its check run's place until the check runs in the cloud.
#include "morvalink/cli/ci/steps/placeholder.hpp"

MORVALINK_MODULE(cli_ci_steps_cost_optimization, m) {
    morvalink::cli::ci::steps::define_placeholder(
        m, {"CostOptimizationCheck", "cost_optimization", "Cost Optimization",
            "Analyzing for cost improvements",
            "Enable cost optimization in the Morvalink Cloud dashboard",
            "MORVALINK_COST_OPTIMIZATION_WAIT", 30.0});
}
