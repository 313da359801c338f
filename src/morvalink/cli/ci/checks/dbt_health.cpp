// The dbt health check: dbt debug, deps, parse and docs generation for a project, one after
// another, each announced and reported on standard output; the first failing step ends it.
#include <string>

#include "morvalink/cli/project.hpp"
#include "pyx/pyx.hpp"

namespace py = pybind11;

namespace morvalink::cli::ci::checks::dbt_health {

namespace {

py::list one_word(const char* word) {
    py::list words;
    words.append(word);
    return words;
}

struct Step {
    const char* name;  // as the lines name it: "dbt debug"
    std::function<py::object(py::object)> run;
};

}  // namespace

void run_dbt_health_check(py::object dbt_project) {
    const Step steps[] = {
        {"dbt debug", [](py::object p) { return p.attr("run_dbt_command")(one_word("debug")); }},
        {"dbt deps", [](py::object p) { return p.attr("run_dbt_command")(one_word("deps")); }},
        {"dbt parse", [](py::object p) { return p.attr("dbt_parse")(); }},
        {"dbt docs generate", [](py::object p) { return p.attr("dbt_docs_generate")(); }},
    };
    for (const Step& step : steps) {
        const std::string name(step.name);
        pyx::print_line("Running " + name + "...");
        const auto outcome = project::DbtOutcome::of(step.run(dbt_project));
        if (outcome.succeeded()) {
            pyx::print_line("\u2705 " + name + " successful");
            pyx::print_line(py::str(outcome.stdout_text));
            continue;
        }
        pyx::print_line("\u274c " + name + " failed");
        pyx::print_line(py::str(outcome.stdout_text));
        pyx::print_line(py::str(outcome.stderr_text));
        pyx::raise(PyExc_Exception, name + " failed");
    }
}

}  // namespace morvalink::cli::ci::checks::dbt_health

MORVALINK_MODULE(cli_ci_checks_dbt_health, m) {
    m.def("run_dbt_health_check", &morvalink::cli::ci::checks::dbt_health::run_dbt_health_check,
          py::arg("dbt_project"),
          "Runs dbt debug, deps, parse and docs generate for the project, printing each step; "
          "raises naming the first step that fails.");
}
