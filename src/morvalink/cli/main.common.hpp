// What every command of the application shares: parameters, envelopes, the project, handlers.
#pragma once

#include "morvalink/cli/project.hpp"
#include "pyx/pyx.hpp"

namespace morvalink::cli::main {
namespace py = pybind11;

inline constexpr const char* MODULE = "morvalink.cli.main";

// typer, imported on first use.
py::object typer();
// typer.Option(default, *decls, **kw) / typer.Argument(default, **kw); default Ellipsis = required.
py::object option(py::object default_, std::vector<std::string> decls = {}, py::dict kw = {});
py::object argument(py::object default_, py::dict kw = {});
inline py::object required() {
    return py::ellipsis();
}

// The four project options in order: project_dir, target_dir, dialect, version (all required).
std::vector<pyx::Param> project_params();
// The two warehouse options alone: dialect, version.
pyx::Param dialect_param();
pyx::Param version_param();
// The node-name argument `node_id`: one or more positional words, with its help text. A name dbt
// would read as an option is a usage error; with `selector` (a command whose every name goes to
// dbt's selector) so is a name holding a space. Elsewhere such a name reaches the command, which
// gives the node its record where it would need a dbt run to select it.
pyx::Param node_id_param(const char* help, bool selector = false);
// `ctx`, typer's Context.
pyx::Param ctx_param();
// Typed parameters with defaults, as options named after them.
pyx::Param int_option(const char* name, long default_);
// A dependency depth: an integer option whose value and value less one are 64-bit integers
// (-(2**63 - 1) to 2**63 - 1); a value outside is a usage error.
pyx::Param depth_option(const char* name, long default_);
pyx::Param bool_option(const char* name, bool default_);
pyx::Param optional_text_option(const char* name);
pyx::Param list_option(const char* name);

// DBTProject(dbt_root_path=project_dir, target_path=target_dir, dialect=, version=, **extra).
py::object build_project(const py::kwargs& kw, py::dict extra = py::dict());

// {"success": success, "stdout": stdout, "stderr": stderr}, in that order.
py::dict envelope(py::object success, py::object stdout_, py::object stderr_);
// Prints the envelope of a dbt outcome.
void print_outcome(const project::DbtOutcome& outcome);

// Runs `work`; an ordinary error (Exception, not KeyboardInterrupt/SystemExit, nor typer's exit
// requests and usage errors) is turned into the failure envelope on standard output and `false`
// is returned.
bool with_failure_envelope(const std::function<void()>& work);

// Registers `fn` on `app` under `word`; `context_settings` may be empty.
void register_command(py::object app, py::object fn, const std::string& word,
                      py::dict context_settings = py::dict(), bool add_help_option = true);

// Command registrations, each in its own file; called from the module init in table order.
void register_lineage(py::module_& m, py::object app);
void register_warehouse_validate(py::module_& m, py::object app);          // validate
void register_warehouse_describe(py::module_& m, py::object app);          // describe
void register_warehouse_preview(py::module_& m, py::object app);           // preview
void register_dbt_commands_parse(py::module_& m, py::object app);          // parse
void register_dbt_commands_compile(py::module_& m, py::object app);        // compile
void register_dbt_commands_docs_generate(py::module_& m, py::object app);  // docs-generate
void register_dbt_commands_get(py::module_& m, py::object app);            // get
void register_write_yaml(py::module_& m, py::object app);                  // write-yaml
void register_dbt_commands_dbt(py::module_& m, py::object app);            // dbt
void register_install_dbt(py::module_& m, py::object app);                 // install-dbt
void register_ci_commands(py::module_& m, py::object app);                 // ci, refresh
void register_slim_ci(py::module_& m, py::object app);                     // slim-ci

}  // namespace morvalink::cli::main
