// The breaking-changes placeholder: holds its check run's place until the check runs in the cloud.
#include "morvalink/cli/ci/steps/breaking_changes.hpp"

#include "morvalink/cli/ci/steps/base.hpp"

namespace morvalink::cli::ci::steps::breaking_changes {

constexpr const char* MODULE = "morvalink.cli.ci.steps.breaking_changes";

pybind11::object step_kind() {
    return pyx::attr(MODULE, "BreakingChangesCheck");
}

}  // namespace morvalink::cli::ci::steps::breaking_changes

MORVALINK_MODULE(cli_ci_steps_breaking_changes, m) {
    morvalink::cli::ci::steps::base::define_placeholder(
        m, {"BreakingChangesCheck", "breaking_changes", "Breaking Changes",
            "Running check for breaking changes...",
            "Enable Breaking Changes in the Morvalink Cloud dashboard",
            &pyx::settings::BREAKING_CHANGES_WAIT});
}
