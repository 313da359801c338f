// Command: slim-ci, the slim CI build of a working copy against the main branch's artifacts, in
// the schema named by --pr-id, outside GitHub and the cloud service.
#include "morvalink/cli/ci/checks/slim_ci.hpp"
#include "morvalink/cli/main.common.hpp"
#include "morvalink/cli/transition.hpp"
#include "pyx/lib.hpp"

namespace morvalink::cli::main {

namespace {

// A usage error about --pr-id (status 2, nothing on standard output): empty like missing, and a
// name that cannot be a schema of the dialect, both before any project file is read.
void check_pr_id(py::object pr_id, py::object dialect) {
    // The framework's usage errors, from wherever this typer keeps its click.
    py::object bad_parameter = typer().attr("BadParameter");
    py::object exceptions = pyx::attr("sys", "modules")[bad_parameter.attr("__module__")];
    if (py::len(pr_id) == 0)
        pyx::raise_instance(exceptions.attr("MissingParameter")("param_hint"_a = "'--pr-id'",
                                                                "param_type"_a = "option"));
    try {
        ci::checks::slim_ci::check_ci_schema(pr_id, dialect);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        pyx::raise_instance(bad_parameter(pyx::str(e.value()), "param_hint"_a = "'--pr-id'"));
    }
}

}  // namespace

void register_slim_ci(py::module_& m, py::object app) {
    py::object str_t = pyx::lib::str_type();
    std::vector<pyx::Param> params{
        {"project_dir", str_t, option(required())},
        {"target_dir", str_t, option(required())},
        {"artifacts_dir_main", str_t, option(required())},
        dialect_param(),
        version_param(),
        {"pr_id", str_t, option(required())},
        bool_option("retry", false),
        optional_text_option("artifacts_dir_last_run"),
    };
    py::object fn =
        pyx::make_callable(MODULE, "slim_ci", params, [](py::args, py::kwargs kw) -> py::object {
            check_pr_id(kw["pr_id"], kw["dialect"]);
            py::object transition = transition::create_for_ci(
                kw["project_dir"], kw["target_dir"], kw["artifacts_dir_main"], kw["dialect"],
                kw["version"], kw["artifacts_dir_last_run"], false);
            print_outcome(ci::checks::slim_ci::run_slim_ci(transition, kw["pr_id"], kw["retry"]));
            return py::none();
        });
    m.attr("slim_ci") = fn;
    register_command(app, fn, "slim-ci");
}

}  // namespace morvalink::cli::main
