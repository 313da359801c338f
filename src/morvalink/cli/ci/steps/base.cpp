// The base of every CI step: its identity, its GitHub check run and the calls that move the
// check run through queued, in progress and completed and publish its output.
#include "morvalink/cli/ci/steps/base.hpp"

#include <string>

#include "pyx/classes.hpp"

namespace morvalink::cli::ci::steps::base {
using github_models::CheckConclusion;
using github_models::CheckStatus;

namespace {

// Defines BaseCIStep, the Python class that every step derives from. It holds the step's id and
// name, its last published output, its check run and a flag that records whether the check run has
// been completed. A check run must be registered before start, complete or publish is called, or
// those raise RuntimeError. start moves the run to in progress. complete edits it to completed
// with a conclusion and sets the flag. publish stores the output and sends it cut to GitHub's
// limit by fit_text. define_placeholder builds subclasses whose run follows a fixed sequence.
const char* MODULE = "morvalink.cli.ci.steps.base";
// Where a step keeps whether its check run has been completed.
const char* COMPLETED_SLOT = "_completed";

// Every GitHub edit goes through this check. A step used before register_check_run fails with a
// message that names its id.
py::object check_run_of(py::handle self) {
    py::object run = self.attr("check_run");
    if (run.is_none())
        pyx::raise(PyExc_RuntimeError,
                   "The step " + pyx::str(self.attr("id")) + " has no check run registered");
    return run;
}

// Completes the check run; the step remembers that its check run reached the completed state,
// so the bot knows which ones are left to close when a step fails.
void complete_with(py::handle self, py::handle conclusion) {
    check_run_of(self).attr("edit")("status"_a = github_models::member(CheckStatus::COMPLETED),
                                    "conclusion"_a = conclusion);
    // The flag is set only after the edit returns. If the GitHub call raises, the step still
    // counts as not completed.
    py::setattr(self, COMPLETED_SLOT, py::bool_(true));
}

// The output fields start as None, and the step starts unregistered and not completed.
void init(py::object self, py::object id, py::object name) {
    self.attr("id") = id;
    self.attr("name") = name;
    self.attr("title") = py::none();
    self.attr("summary") = py::none();
    self.attr("text") = py::none();
    self.attr("check_run") = py::none();
    py::setattr(self, COMPLETED_SLOT, py::bool_(false));
}

// Adapts a C++ function that takes only the step into a Python method.
py::object method(void (*fn)(py::object)) {
    return pyx::method(py::cpp_function([fn](py::object self) { fn(self); }, py::arg("self")));
}

pyx::Members members() {
    return {
        {"run_inputs", py::tuple()},
        {"__init__",
         pyx::method(py::cpp_function(&init, py::arg("self"), py::arg("id"), py::arg("name")))},
        {"register_check_run",
         pyx::method(py::cpp_function(
             [](py::object self, py::object check_run) { self.attr("check_run") = check_run; },
             py::arg("self"), py::arg("check_run")))},
        {"run", method([](py::object) {
             // run must be overridden. Calling it on the base raises NotImplementedError.
             PyErr_SetNone(PyExc_NotImplementedError);
             throw py::error_already_set();
         })},
        {"on_success", method([](py::object self) { complete(self, CheckConclusion::SUCCESS); })},
        {"on_complete",
         pyx::method(py::cpp_function([](py::object self, py::object c) { complete_with(self, c); },
                                      py::arg("self"), py::arg("conclusion")))},
        {"on_start", method([](py::object self) { start(self); })},
        {"on_fail", method([](py::object self) { complete(self, CheckConclusion::FAILURE); })},
        {"update_github_check_output",
         pyx::method(py::cpp_function([](py::object self, py::object title, py::object summary,
                                         py::object text) { publish(self, title, summary, text); },
                                      py::arg("self"), py::arg("title"), py::arg("summary"),
                                      py::arg("text") = py::none()))},
    };
}

}  // namespace

// Lengths are counted in Python characters. Both markers are 31 characters long, so with the limit
// of 65535 a 70000-character text keeps 65504 characters plus the marker, exactly 65535. With a
// limit below 31, room stays at 0 and only the marker is returned.
py::str fit_text(py::handle text, long limit, bool keep_tail) {
    py::str s = py::str(text);
    long n = static_cast<long>(py::len(s));
    if (n <= limit) return s;
    py::str head_marker("\n\n… (cut to fit GitHub's limit)");
    py::str tail_marker("(cut to fit GitHub's limit) …\n\n");
    long room = limit - static_cast<long>(py::len(keep_tail ? tail_marker : head_marker));
    if (room < 0) room = 0;
    if (keep_tail) {
        // Keeps the last `room` characters, s[n-room:n], and puts the marker in front of them.
        py::object tail = s[py::slice(n - room, n, 1)];
        return py::str(tail_marker + tail);
    }
    py::object head = s[py::slice(0, room, 1)];
    return py::str(head + head_marker);
}

py::object step_class() {
    return pyx::attr(MODULE, "BaseCIStep");
}

void start(py::handle step) {
    check_run_of(step).attr("edit")("status"_a = github_models::member(CheckStatus::IN_PROGRESS));
}

void complete(py::handle step, CheckConclusion conclusion) {
    complete_with(step, github_models::member(conclusion));
}

bool completed(py::handle step) {
    // A step that never ran init has no slot, and the default of False covers it.
    return pyx::truthy(py::getattr(step, COMPLETED_SLOT, py::bool_(false)));
}

void publish(py::handle step, py::object title, py::object summary, py::object text) {
    // The step keeps the title and summary as given. Only the copies sent to GitHub are cut.
    step.attr("title") = title;
    step.attr("summary") = summary;
    py::dict output;
    output["title"] = title;
    output["summary"] =
        summary.is_none() ? summary : fit_text(summary, MAX_CHECK_RUN_OUTPUT_LENGTH);
    // Empty or None text is left out of the output dict entirely, and the step's stored text keeps
    // its previous value.
    if (!text.is_none() && pyx::truthy(text)) {
        step.attr("text") = text;
        output["text"] = fit_text(text, MAX_CHECK_RUN_OUTPUT_LENGTH);
    }
    check_run_of(step).attr("edit")("output"_a = output);
}

void define_placeholder(py::module_& m, const Placeholder& p) {
    py::object base = step_class();
    pyx::Members members = {
        {"__init__", pyx::method(py::cpp_function(
                         [p, base](py::object self) {
                             base.attr("__init__")(self, "id"_a = p.id, "name"_a = p.name);
                         },
                         py::arg("self")))},
        {"run", pyx::method(py::cpp_function(
                    [p](py::object self) {
                        // The wait is resolved before the check run is touched.
                        const double wait = pyx::seconds(*p.wait);
                        start(self);
                        publish(self, py::str(p.name), py::str(p.first_summary));
                        // time.sleep blocks the run for the whole wait.
                        pyx::attr("time", "sleep")(wait);
                        publish(self, py::str(p.name), py::str(p.second_summary));
                        complete(self, CheckConclusion::SKIPPED);
                    },
                    py::arg("self")))},
    };
    pyx::subclass(m, p.cls_name, py::make_tuple(base), members);
}

}  // namespace morvalink::cli::ci::steps::base

MORVALINK_MODULE(cli_ci_steps_base, m) {
    using namespace morvalink::cli::ci::steps::base;
    // The constant and fit_text are exposed to Python, and keep_tail defaults to false, as it does
    // in C++.
    m.attr("MAX_CHECK_RUN_OUTPUT_LENGTH") = MAX_CHECK_RUN_OUTPUT_LENGTH;
    m.def(
        "fit_text",
        [](py::object text, long limit, bool keep_tail) {
            return fit_text(text, limit, keep_tail);
        },
        py::arg("text"), py::arg("limit"), py::arg("keep_tail") = false,
        "The text cut to at most `limit` characters, with a marker where it was cut.");
    pyx::plain_class(m, "BaseCIStep", members(),
                     "The base of every CI step: identity, check run and its life cycle.");
}
