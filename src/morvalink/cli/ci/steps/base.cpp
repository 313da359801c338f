// The base of every CI step: its identity, its GitHub check run and the calls that move the
// check run through queued, in progress and completed and publish its output.
#include <string>

#include "morvalink/cli/ci/classes.hpp"

namespace morvalink::cli::ci::steps::base {
namespace py = pybind11;

namespace {

const char* MODELS = "morvalink.cli.ci.github_models";

// GitHub refuses a check-run summary or text longer than this many characters.
const long MAX_CHECK_RUN_OUTPUT_LENGTH = 65535;

py::object status(const char* member) {
    return pyx::attr(MODELS, "GithubCheckStatus").attr(member);
}
py::object conclusion(const char* member) {
    return pyx::attr(MODELS, "GithubCheckConclusion").attr(member);
}

py::object check_run_of(py::object self) {
    py::object run = self.attr("check_run");
    if (run.is_none())
        pyx::raise(PyExc_RuntimeError,
                   "The step " + pyx::str(self.attr("id")) + " has no check run registered");
    return run;
}

// Completes the check run; the step remembers that its check run reached the completed state,
// so the bot knows which ones are left to close when a step fails.
void complete(py::object self, py::object concl) {
    check_run_of(self).attr("edit")("status"_a = status("COMPLETED"), "conclusion"_a = concl);
    self.attr("_completed") = true;
}

void update_output(py::object self, py::object title, py::object summary, py::object text) {
    self.attr("title") = title;
    self.attr("summary") = summary;
    py::object fit = pyx::attr("morvalink.cli.ci.steps.base", "fit_text");
    py::dict output;
    output["title"] = title;
    output["summary"] = summary.is_none() ? summary : fit(summary, MAX_CHECK_RUN_OUTPUT_LENGTH);
    if (!text.is_none() && pyx::truthy(text)) {
        self.attr("text") = text;
        output["text"] = fit(text, MAX_CHECK_RUN_OUTPUT_LENGTH);
    }
    py::object run = check_run_of(self);
    run.attr("edit")("output"_a = output);
}

// `text` cut to at most `limit` characters with a marker where it was cut: the head is kept, or
// the tail when `keep_tail` is true (the end of a dbt log says what failed).
py::object fit_text(py::object text, long limit, bool keep_tail) {
    py::str s = py::str(text);
    long n = static_cast<long>(py::len(s));
    if (n <= limit) return s;
    const std::string marker_head = "\n\n… (cut to fit GitHub's limit)";
    const std::string marker_tail = "(cut to fit GitHub's limit) …\n\n";
    py::str head_marker(marker_head), tail_marker(marker_tail);
    long room = limit - static_cast<long>(py::len(keep_tail ? tail_marker : head_marker));
    if (room < 0) room = 0;
    if (keep_tail) {
        py::object tail = s[py::slice(n - room, n, 1)];
        return py::str(tail_marker + tail);
    }
    py::object head = s[py::slice(0, room, 1)];
    return py::str(head + head_marker);
}

}  // namespace

}  // namespace morvalink::cli::ci::steps::base

MORVALINK_MODULE(cli_ci_steps_base, m) {
    using namespace morvalink::cli::ci::steps::base;
    using morvalink::cli::ci::steps::base::complete;
    m.attr("MAX_CHECK_RUN_OUTPUT_LENGTH") = MAX_CHECK_RUN_OUTPUT_LENGTH;
    m.def("fit_text", &fit_text, py::arg("text"), py::arg("limit"), py::arg("keep_tail") = false,
          "The text cut to at most `limit` characters, with a marker where it was cut.");
    py::object cls =
        pyx::plain_class(
            m, "BaseCIStep",
            {{"run_inputs", py::tuple()},
             {"__init__", pyx::method(py::cpp_function(
                              [](py::object self, py::object id, py::object name) {
                                  self.attr("id") = id;
                                  self.attr("name") = name;
                                  self.attr("title") = py::none();
                                  self.attr("summary") = py::none();
                                  self.attr("text") = py::none();
                                  self.attr("check_run") = py::none();
                                  self.attr("_completed") = false;
                              },
                              py::arg("self"), py::arg("id"), py::arg("name")))},
             {"register_check_run",
              pyx::method(py::cpp_function(
                  [](py::object self, py::object check_run) { self.attr("check_run") = check_run; },
                  py::arg("self"), py::arg("check_run")))},
             {"run", pyx::method(
                         py::cpp_function(
                             [](py::object) -> py::object {
                                 PyErr_SetNone(PyExc_NotImplementedError);
                                 throw py::error_already_set();
                             },
                             py::arg("self")))},
             {"on_success", pyx::method(py::cpp_function(
                                [](py::object self) { complete(self, conclusion("SUCCESS")); },
                                py::arg("self")))},
             {"on_complete",
              pyx::method(py::cpp_function([](py::object self, py::object c) { complete(self, c); },
                                           py::arg("self"), py::arg("conclusion")))},
             {"on_start", pyx::method(
                              py::cpp_function(
                                  [](py::object self) {
                                      check_run_of(self).attr("edit")("status"_a =
                                                                          status("IN_PROGRESS"));
                                  },
                                  py::arg("self")))},
             {"on_fail", pyx::method(py::cpp_function(
                             [](py::object self) { complete(self, conclusion("FAILURE")); },
                             py::arg("self")))},
             {"update_github_check_output",
              pyx::method(py::cpp_function(&update_output, py::arg("self"), py::arg("title"),
                                           py::arg("summary"), py::arg("text") = py::none()))}},
            "The base of every CI step: identity, check run and its life cycle.");
    (void)cls;
}
