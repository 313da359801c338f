// The slim CI step: builds the pull request's changes in the CI schema, reports the run results
// on its check run and in the pull-request comment, and completes the check run.
#include "morvalink/cli/ci/steps/slim_ci.hpp"

#include <cstring>
#include <string>

#include "morvalink/cli/ci/checks/slim_ci.hpp"
#include "morvalink/cli/ci/steps/base.hpp"
#include "pyx/classes.hpp"

namespace morvalink::cli::ci::steps::slim_ci {
namespace py = pybind11;
namespace checks = morvalink::cli::ci::checks::slim_ci;
using github_models::CheckConclusion;

namespace {

// Defines SlimCICheck, a BaseCIStep whose run takes four named inputs. Its run marks the check run
// in progress, runs slim CI through the checks module and reads the run results from the
// transition's "after" side. When there are results, it publishes a summary, posts a comment
// through create_comment, and completes as success if slim CI succeeded. Otherwise it publishes
// the end of the dbt output inside a code fence and completes as failure. A Python exception
// completes the run as failure, publishes its message and propagates.
const char* MODULE = "morvalink.cli.ci.steps.slim_ci";
const char* FENCE = "```";

// The text between two fences of three backticks, cut to the check run's limit keeping its end
// (the end of dbt's log says what failed).
py::str fenced(py::object text) {
    // Reserves room for the two fences, 2 × 3 characters, so a fenced body of at most 65535 − 6 =
    // 65529 characters stays within GitHub's limit.
    const long limit =
        base::MAX_CHECK_RUN_OUTPUT_LENGTH - 2 * static_cast<long>(std::strlen(FENCE));
    py::str body = base::fit_text(py::str(text), limit, true);
    return py::str(py::str(FENCE) + body + py::str(FENCE));
}

void publish_failure(py::object self, py::object text) {
    py::str out = fenced(text);
    // The same fenced text serves as both summary and text, so the dbt output shows in the check
    // run's summary.
    base::publish(self, py::str(pyx::str(self.attr("name")) + " failed"), out, out);
}

void run(py::object self, py::object transition, py::object ci_schema, py::object retry,
         py::object create_comment) {
    base::start(self);
    try {
        py::object stdout_text = checks::run_slim_ci(transition, ci_schema, retry).stdout_text;
        py::object results = transition.attr("after").attr("get_run_results")();
        // None or empty run results skip the report and go straight to the failure path.
        if (!results.is_none() && pyx::truthy(results)) {
            py::object summary = checks::get_slim_ci_summary(transition, py::bool_(true));
            base::publish(self, py::str("Slim CI"), summary);
            py::object report = checks::get_slim_ci_summary(transition, py::bool_(true));
            create_comment(py::str(py::str("Slim CI Results:\n") + report));
            // When results exist but slim CI did not succeed, control falls through. The failure
            // output then replaces the summary that was just published.
            if (checks::get_slim_ci_success(transition)) {
                base::complete(self, CheckConclusion::SUCCESS);
                return;
            }
        }
        publish_failure(self, stdout_text);
        base::complete(self, CheckConclusion::FAILURE);
    } catch (py::error_already_set& e) {
        // Only subclasses of Exception are handled here. Anything else, such as KeyboardInterrupt,
        // propagates untouched.
        if (!e.matches(PyExc_Exception)) throw;
        // The check run is completed before the message is published, so it is closed even if
        // publishing fails.
        base::complete(self, CheckConclusion::FAILURE);
        publish_failure(self, py::str(e.value()));
        // The original exception is re-raised after the check run is closed.
        throw;
    }
}

}  // namespace

py::object step_kind() {
    return pyx::attr(MODULE, "SlimCICheck");
}

}  // namespace morvalink::cli::ci::steps::slim_ci

MORVALINK_MODULE(cli_ci_steps_slim_ci, m) {
    using namespace morvalink::cli::ci::steps::slim_ci;
    namespace base = morvalink::cli::ci::steps::base;
    py::object step = base::step_class();
    pyx::subclass(
        m, "SlimCICheck", py::make_tuple(step),
        {{"run_inputs", py::make_tuple("transition", "ci_schema", "retry", "create_comment")},
         {"__init__", pyx::method(py::cpp_function(
                          [step](py::object self) {
                              step.attr("__init__")(self, "id"_a = "slim_ci", "name"_a = "Slim CI");
                          },
                          py::arg("self")))},
         {"run", pyx::method(py::cpp_function(&run, py::arg("self"), py::arg("transition"),
                                              py::arg("ci_schema"), py::arg("retry"),
                                              py::arg("create_comment")))}},
        "Builds the pull request's changes in the CI schema and reports them.");
}
