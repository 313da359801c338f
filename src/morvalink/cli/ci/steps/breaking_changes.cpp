// The breaking-changes placeholder: holds its check run's place until the check runs in the cloud.
#include "morvalink/cli/ci/steps/placeholder.hpp"

MORVALINK_MODULE(cli_ci_steps_breaking_changes, m) {
    morvalink::cli::ci::steps::define_placeholder(
        m, {"BreakingChangesCheck", "breaking_changes", "Breaking Changes",
            "Running check for breaking changes...",
            "Enable Breaking Changes in the Morvalink Cloud dashboard",
            "MORVALINK_BREAKING_CHANGES_WAIT", 5.0});
}
