// The command-line application: `app`, the version flag and the registration of every command.
#include "morvalink/cli/main.hpp"

#include "morvalink/cli/main.common.hpp"
#include "pyx/lib.hpp"

namespace morvalink::cli::main {

namespace {

// The package version, passed from the build (pyproject.toml).
const char* VERSION = MORVALINK_VERSION;

void register_app(py::module_& m) {
    m.attr("__version__") = VERSION;
    py::object app = typer().attr("Typer")("pretty_exceptions_enable"_a = false);
    m.attr("app") = app;

    py::object version_callback = pyx::make_callable(
        MODULE, "version_callback", {{"value", pyx::lib::bool_type()}},
        [](py::args, py::kwargs kw) -> py::object {
            py::object value = kw["value"];
            if (value.is_none() || !pyx::truthy(value)) return py::none();
            typer().attr("echo")(std::string("Morvalink CLI Version: ") + VERSION);
            pyx::raise_instance(typer().attr("Exit")());
        });
    m.attr("version_callback") = version_callback;

    py::object opt_bool = pyx::imp("typing").attr("Optional")[pyx::lib::bool_type()];
    py::object main_fn = pyx::make_callable(
        MODULE, "main",
        {{"version", opt_bool,
          option(py::none(), {"--version"},
                 py::dict("callback"_a = version_callback, "is_eager"_a = true))}},
        [](py::args, py::kwargs) -> py::object { return py::none(); });
    m.attr("main") = main_fn;
    app.attr("callback")()(main_fn);

    // Commands, in the order of the command table.
    register_lineage(m, app);
    register_warehouse_validate(m, app);
    register_warehouse_describe(m, app);
    register_warehouse_preview(m, app);
    register_dbt_commands_parse(m, app);
    register_dbt_commands_compile(m, app);
    register_dbt_commands_docs_generate(m, app);
    register_dbt_commands_get(m, app);
    register_write_yaml(m, app);
    register_dbt_commands_dbt(m, app);
    register_install_dbt(m, app);
    register_ci_commands(m, app);
    register_slim_ci(m, app);
}

}  // namespace

py::object app() {
    return pyx::attr(MODULE, "app");
}

}  // namespace morvalink::cli::main

MORVALINK_MODULE(cli_main, m) {
    morvalink::cli::main::register_app(m);
}
