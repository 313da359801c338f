// The C++ API of morvalink.cli.ci.checks.slim_ci: the CI schema's name, the slim CI build, its
// verdict and its report.
#pragma once

#include "morvalink/cli/project.hpp"
#include "pyx/pyx.hpp"

namespace morvalink::cli::ci::checks::slim_ci {
namespace py = pybind11;

// The report's own budget for its summary table and for each collapsible section (the rest of
// the report, and the bot's header, stay within GitHub's limit on a comment).
inline constexpr long MAX_REPORT_PART_LENGTH = 65000;

// The schema name within the dialect's length: a longer one keeps its beginning and ends in "_"
// and the first digits of its full text's SHA-256; a name that fits comes back unchanged.
py::str fit_ci_schema(py::str schema, py::object dialect);
// Refuses (ValueError) a CI schema name that cannot name a schema of the dialect.
void check_ci_schema(py::object schema, py::object dialect);

// Builds the change of `transition` in the schema `ci_schema` (retry, deferred build or plain
// build); returns the build's dbt outcome.
project::DbtOutcome run_slim_ci(py::object transition, py::object ci_schema, py::object retry);
// True when every run result's status is "success" or "pass".
bool get_slim_ci_success(py::object transition);
// The Markdown report of the build.
py::object get_slim_ci_summary(py::object transition, py::object append_details);

}  // namespace morvalink::cli::ci::checks::slim_ci
