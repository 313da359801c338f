// The C++ API of morvalink.cli.ci.github_bot: the CI configuration, the bot of one pull request,
// its CI schema and its steps.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cli::ci::github_bot {
namespace py = pybind11;

// GitHub refuses a comment body longer than this many characters.
inline constexpr long MAX_COMMENT_BODY_LENGTH = 65536;

// CIConfig(steps): the kinds of CI step to run, in run order.
py::object ci_config(py::list steps);
// GithubCIBot(token=, github_api_url=, config=, dialect=): the bot of the event's pull request.
py::object new_bot(py::object token, py::object github_api_url, py::object config,
                   py::object dialect);

// The bot's CI schema (its `ci_schema` property).
py::str ci_schema(py::object bot);
// Queues one check run per step, then runs the steps with the named inputs (`run_steps`).
void run_steps(py::object bot, py::kwargs inputs);

}  // namespace morvalink::cli::ci::github_bot
