// The shared shape of the placeholder checks: in progress, a first summary, a wait, a summary
// that points to the cloud dashboard, completed as skipped.
#pragma once

#include <string>

#include "morvalink/cli/ci/classes.hpp"

namespace morvalink::cli::ci::steps {

// Describes a placeholder check as plain data. define_placeholder turns it into a Python subclass
// of BaseCIStep whose __init__ fixes the id and name. Its run drives the check run only through
// the base's Python methods: on_start, an update_github_check_output with the first summary, a
// sleep, a second update, then on_complete as SKIPPED. The wait comes from number_setting, given
// the named setting and wait_seconds.
struct Placeholder {
    const char* cls_name;
    const char* id;
    const char* name;
    const char* first_summary;
    const char* second_summary;
    const char* wait_setting;  // environment variable that replaces the wait (seconds)
    double wait_seconds;
};

inline void define_placeholder(py::module_& m, const Placeholder& p) {
    py::object base = pyx::attr("morvalink.cli.ci.steps.base", "BaseCIStep");
    Members members = {
        {"__init__", pyx::method(py::cpp_function(
                         [p, base](py::object self) {
                             base.attr("__init__")(self, "id"_a = p.id, "name"_a = p.name);
                         },
                         py::arg("self")))},
        {"run", pyx::method(py::cpp_function(
                    [p](py::object self) {
                        double wait = number_setting(p.wait_setting, p.wait_seconds);
                        self.attr("on_start")();
                        self.attr("update_github_check_output")("title"_a = p.name,
                                                                "summary"_a = p.first_summary);
                        pyx::attr("time", "sleep")(wait);
                        self.attr("update_github_check_output")("title"_a = p.name,
                                                                "summary"_a = p.second_summary);
                        // on_complete is called with the Python enumeration member itself and goes
                        // through the base's completion, so the step is marked completed as well.
                        self.attr("on_complete")(
                            "conclusion"_a =
                                pyx::attr("morvalink.cli.ci.github_models", "GithubCheckConclusion")
                                    .attr("SKIPPED"));
                    },
                    py::arg("self")))},
    };
    subclass(m, p.cls_name, py::make_tuple(base), members);
}

}  // namespace morvalink::cli::ci::steps
