// The install-dbt command: installs the dbt adapter of a dialect and dbt version.
#include "morvalink/cli/lib/install.hpp"
#include "morvalink/cli/main.common.hpp"

namespace morvalink::cli::main {

void register_install_dbt(py::module_& m, py::object app) {
    py::object fn = pyx::make_callable(
        MODULE, "install_dbt", {dialect_param(), version_param()},
        [](py::args, py::kwargs kw) -> py::object {
            py::object text;
            with_failure_envelope([&] {
                py::object dialect = kw["dialect"];
                py::object version = kw["version"];
                const auto outcome = lib::install::setup_dbt(dialect, version);
                // Success means the adapter is in place at the end: the installer reports that
                // with an empty error text and one of its two messages.
                const std::string prefix = "dbt-" + pyx::str(dialect) + " " + pyx::str(version);
                const std::string out = pyx::str(outcome.output_text);
                bool installed = pyx::str(outcome.error_text).empty() &&
                                 (out == prefix + " is already installed" ||
                                  out == prefix + " has been successfully installed");
                py::dict env;
                env["success"] = py::bool_(installed);
                env["stderr"] = outcome.error_text;
                env["stdout"] = outcome.output_text;
                text = pyx::json_dumps(env);
            });
            if (text) pyx::print_line(text);
            return py::none();
        });
    m.attr("install_dbt") = fn;
    register_command(app, fn, "install-dbt");
}

}  // namespace morvalink::cli::main
