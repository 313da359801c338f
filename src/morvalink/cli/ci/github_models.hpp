// The C++ API of morvalink.cli.ci.github_models: the check-run statuses and conclusions, and the
// event of the GitHub Actions run.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cli::ci::github_models {
namespace py = pybind11;

// The members of GithubCheckStatus and GithubCheckConclusion, in their order.
enum class CheckStatus { QUEUED, IN_PROGRESS, COMPLETED };
enum class CheckConclusion {
    SUCCESS,
    FAILURE,
    NEUTRAL,
    CANCELLED,
    TIMED_OUT,
    ACTION_REQUIRED,
    SKIPPED
};

// The Python enumeration member (GitHub receives its lower-case value).
py::object member(CheckStatus status);
py::object member(CheckConclusion conclusion);

// GithubEvent.from_env(): the event file named by GITHUB_EVENT_PATH.
py::object event_from_env();

}  // namespace morvalink::cli::ci::github_models
