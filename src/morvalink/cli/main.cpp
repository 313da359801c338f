// The command-line application: `app`, the version flag and the registration of every command.
#include "morvalink/cli/main.hpp"

#include "morvalink/cli/main.common.hpp"
#include "pyx/lib.hpp"

namespace morvalink::cli::main {

namespace {

// The package version, passed from the build (pyproject.toml).
const char* VERSION = MORVALINK_VERSION;

// The exit status of what the command line's framework was reporting when `failure` was raised
// while it wrote the message (the error that writing raised, or the exit that the console library
// makes of a reader that has gone, that error then standing between the two); None where it was
// reporting nothing.
py::object reported_status(py::handle failure) {
    py::object reported = py::reinterpret_borrow<py::object>(failure);
    for (int link = 0; link < 3; ++link) {
        reported = py::getattr(reported, "__context__", py::none());
        if (reported.is_none()) break;
        if (py::isinstance(reported, pyx::attr("typer.exceptions", "TyperException")))
            return reported.attr("exit_code");
        if (py::isinstance(reported, pyx::attr("typer.exceptions", "Abort"))) return py::int_(1);
    }
    return py::none();
}

// The application's group: typer's own, except that a command line the framework ends with a
// usage error, another error of its own or an abort ends with that one's status also where its
// message cannot be written (standard error on a full disk, or a pipe whose reader has gone): the
// error raised while writing the message is not the outcome.
py::object group_class() {
    py::object typer_group = pyx::attr("typer.core", "TyperGroup");
    py::cpp_function main(
        [](py::object self, py::args args, py::kwargs kw) -> py::object {
            try {
                return pyx::attr("typer.core", "TyperGroup").attr("main")(self, *args, **kw);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception) && !e.matches(PyExc_SystemExit)) throw;
                py::object status = reported_status(e.value());
                if (status.is_none()) throw;
                pyx::raise_instance(pyx::attr("builtins", "SystemExit")(status));
            }
        },
        py::arg("self"));
    py::dict ns("__module__"_a = MODULE, "__qualname__"_a = "Group", "main"_a = pyx::method(main));
    return pyx::attr("builtins", "type")("Group", py::make_tuple(typer_group), ns);
}

void register_app(py::module_& m) {
    m.attr("__version__") = VERSION;
    py::object app =
        typer().attr("Typer")("pretty_exceptions_enable"_a = false, "cls"_a = group_class());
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
