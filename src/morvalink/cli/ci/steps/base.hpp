// The C++ API of morvalink.cli.ci.steps.base: the step class, the operations that move a step's
// check run through its life cycle and publish its output, GitHub's limit on that output, and the
// shared shape of the placeholder checks.
#pragma once

#include "morvalink/cli/ci/github_models.hpp"
#include "pyx/pyx.hpp"
#include "pyx/settings.hpp"

namespace morvalink::cli::ci::steps::base {
namespace py = pybind11;

// GitHub refuses a check-run summary or text longer than this many characters.
inline constexpr long MAX_CHECK_RUN_OUTPUT_LENGTH = 65535;

// `text` cut to at most `limit` characters with a marker where it was cut: the head is kept, or
// the tail when `keep_tail` is true (the end of a dbt log says what failed).
py::str fit_text(py::handle text, long limit, bool keep_tail = false);

// BaseCIStep, the class every step derives from.
py::object step_class();

// The life cycle of a step's check run (each one edit on GitHub): in progress; completed with a
// conclusion, which the step remembers; and whether that has happened.
void start(py::handle step);
void complete(py::handle step, github_models::CheckConclusion conclusion);
bool completed(py::handle step);

// Publishes the check run's output: title and summary, and `text` when it is not empty, each cut
// to GitHub's limit.
void publish(py::handle step, py::object title, py::object summary, py::object text = py::none());

// A check that holds its check run's place: in progress, a first summary, a wait, a summary that
// points to the cloud dashboard, completed as skipped.
struct Placeholder {
    const char* cls_name;
    const char* id;
    const char* name;
    const char* first_summary;
    const char* second_summary;
    const pyx::SecondsSetting* wait;
};

// Defines the placeholder's class on `m`.
void define_placeholder(py::module_& m, const Placeholder& p);

}  // namespace morvalink::cli::ci::steps::base
