// The slim CI step: builds the pull request's changes in the CI schema, reports the run results
// on its check run and in the pull-request comment, and completes the check run.
#include <string>

#include "morvalink/cli/ci/classes.hpp"

namespace morvalink::cli::ci::steps::slim_ci {
namespace py = pybind11;

namespace {

const char* CHECKS = "morvalink.cli.ci.checks.slim_ci";
const char* BASE = "morvalink.cli.ci.steps.base";
const char* FENCE = "```";

// The text between two fences of three backticks, cut to the check run's limit keeping its end
// (the end of dbt's log says what failed).
py::str fenced(py::object text) {
    long limit = pyx::attr(BASE, "MAX_CHECK_RUN_OUTPUT_LENGTH").cast<long>() - 6;
    py::object body = pyx::attr(BASE, "fit_text")(py::str(text), limit, true);
    return py::str(py::str(FENCE) + body + py::str(FENCE));
}

void publish_failure(py::object self, py::object text) {
    py::str out = fenced(text);
    self.attr("update_github_check_output")(
        "title"_a = py::str(pyx::str(self.attr("name")) + " failed"), "summary"_a = out,
        "text"_a = out);
}

void run(py::object self, py::object transition, py::object ci_schema, py::object retry,
         py::object create_comment) {
    self.attr("on_start")();
    try {
        py::tuple outcome = pyx::attr(CHECKS, "run_slim_ci")(transition, "ci_schema"_a = ci_schema,
                                                             "retry"_a = retry);
        py::object stdout_text = outcome[0];
        py::object results = transition.attr("after").attr("get_run_results")();
        if (!results.is_none() && pyx::truthy(results)) {
            py::object summary = pyx::attr(CHECKS, "get_slim_ci_summary")(transition);
            self.attr("update_github_check_output")("title"_a = "Slim CI", "summary"_a = summary);
            py::object report = pyx::attr(CHECKS, "get_slim_ci_summary")(transition);
            create_comment(py::str(py::str("Slim CI Results:\n") + report));
            if (pyx::truthy(pyx::attr(CHECKS, "get_slim_ci_success")(transition))) {
                self.attr("on_success")();
                return;
            }
        }
        publish_failure(self, stdout_text);
        self.attr("on_fail")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        self.attr("on_fail")();
        publish_failure(self, py::str(e.value()));
        throw;
    }
}

}  // namespace

}  // namespace morvalink::cli::ci::steps::slim_ci

MORVALINK_MODULE(cli_ci_steps_slim_ci, m) {
    using namespace morvalink::cli::ci::steps::slim_ci;
    py::object base = pyx::attr(BASE, "BaseCIStep");
    morvalink::cli::ci::subclass(
        m, "SlimCICheck", py::make_tuple(base),
        {{"run_inputs", py::make_tuple("transition", "ci_schema", "retry", "create_comment")},
         {"__init__", pyx::method(py::cpp_function(
                          [base](py::object self) {
                              base.attr("__init__")(self, "id"_a = "slim_ci", "name"_a = "Slim CI");
                          },
                          py::arg("self")))},
         {"run", pyx::method(py::cpp_function(&run, py::arg("self"), py::arg("transition"),
                                              py::arg("ci_schema"), py::arg("retry"),
                                              py::arg("create_comment")))}},
        "Builds the pull request's changes in the CI schema and reports them.");
}
