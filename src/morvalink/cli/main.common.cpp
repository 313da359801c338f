// Shared machinery of the application's commands.
#include "morvalink/cli/main.common.hpp"

#include <climits>

#include "morvalink/cli/dbt/dialect.hpp"
#include "morvalink/cli/project.hpp"
#include "pyx/lib.hpp"
#include "pyx/signals.hpp"
#include "pyx/supervisor.hpp"

namespace morvalink::cli::main {

py::object typer() {
    return pyx::imp("typer");
}

py::object option(py::object default_, std::vector<std::string> decls, py::dict kw) {
    py::list args;
    args.append(default_);
    for (auto& d : decls) args.append(py::str(d));
    return typer().attr("Option")(*py::tuple(args), **kw);
}

py::object argument(py::object default_, py::dict kw) {
    return typer().attr("Argument")(default_, **kw);
}

pyx::Param dialect_param() {
    return {"dialect", dbt::dialect::dialect_enum(), option(required())};
}
pyx::Param version_param() {
    return {"version", dbt::dialect::version_enum(), option(required())};
}

std::vector<pyx::Param> project_params() {
    py::object str_t = pyx::lib::str_type();
    return {
        {"project_dir", str_t, option(required())},
        {"target_dir", str_t, option(required())},
        dialect_param(),
        version_param(),
    };
}

namespace {

// The node names' check: a name that dbt would read as an option (it, or its last dot-separated
// part, begins with "-") is a usage error before anything runs, and so, where every name goes to
// dbt's selector (`selector`), is one holding a space, which dbt would read as two selectors. The
// names pass on unchanged.
py::object node_id_check(py::object list_str, bool selector) {
    return pyx::make_callable(
        MODULE, "check_node_ids", {{"value", list_str}},
        [selector](py::args, py::kwargs kw) -> py::object {
            py::object value = kw["value"];
            if (value.is_none()) return value;
            for (auto id : value) {
                std::string text = pyx::str(id);
                std::string reason = project::unselectable_reason(text, selector);
                if (!reason.empty())
                    pyx::raise(typer().attr("BadParameter"), "'" + text + "': " + reason);
            }
            return value;
        });
}

}  // namespace

pyx::Param node_id_param(const char* help, bool selector) {
    py::object list_str = pyx::imp("typing").attr("List")[pyx::lib::str_type()];
    return {"node_id", list_str,
            argument(required(),
                     py::dict("help"_a = help, "callback"_a = node_id_check(list_str, selector)))};
}

pyx::Param depth_option(const char* name, long default_) {
    // Every depth and the depth less one stay exact 64-bit integers.
    py::dict range("min"_a = py::int_(-LONG_MAX), "max"_a = py::int_(LONG_MAX));
    return {name, pyx::lib::int_type(), option(py::int_(default_), {}, range)};
}

pyx::Param ctx_param() {
    return {"ctx", typer().attr("Context")};
}

pyx::Param int_option(const char* name, long default_) {
    return {name, pyx::lib::int_type(), option(py::int_(default_))};
}

pyx::Param bool_option(const char* name, bool default_) {
    return {name, pyx::lib::bool_type(), option(py::bool_(default_))};
}

pyx::Param optional_text_option(const char* name) {
    py::object opt = pyx::imp("typing").attr("Optional")[pyx::lib::str_type()];
    return {name, opt, option(py::none())};
}

pyx::Param list_option(const char* name) {
    py::object list_str = pyx::imp("typing").attr("List")[pyx::lib::str_type()];
    return {name, list_str, option(py::list())};
}

py::object build_project(const py::kwargs& kw, py::dict extra) {
    py::dict args("dbt_root_path"_a = kw["project_dir"], "target_path"_a = kw["target_dir"],
                  "dialect"_a = kw["dialect"], "version"_a = kw["version"]);
    for (auto item : extra) args[item.first] = item.second;
    return project::project_class()(**args);
}

py::dict envelope(py::object success, py::object stdout_, py::object stderr_) {
    py::dict out;
    out["success"] = success;
    out["stdout"] = stdout_;
    out["stderr"] = stderr_;
    return out;
}

void print_outcome(const project::DbtOutcome& outcome) {
    pyx::print_json(envelope(outcome.success, outcome.stdout_text, outcome.stderr_text));
}

namespace {

// The framework's exit requests (typer.Exit, typer.Abort) and usage errors: they end the run as
// typer decides, not as a failure envelope.
bool is_exit_request(py::error_already_set& e) {
    py::object typer_mod = typer();
    return e.matches(typer_mod.attr("Exit")) || e.matches(typer_mod.attr("Abort")) ||
           e.matches(pyx::attr("typer.exceptions", "TyperException"));
}

}  // namespace

bool with_failure_envelope(const std::function<void()>& work) {
    std::string message;
    try {
        work();
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // KeyboardInterrupt, SystemExit
        if (is_exit_request(e)) throw;
        // An interruption that a library turned into an error of its own (Python 3.10 wraps an
        // exception raised while a class is made into a RuntimeError): the run was interrupted,
        // not failed.
        if (pyx::interrupted()) {
            py::raise_from(e, PyExc_KeyboardInterrupt, "");
            throw py::error_already_set();
        }
        message = pyx::str(e.value());
    } catch (const std::exception& e) {
        if (pyx::interrupted()) pyx::raise_interruption();
        message = e.what();
    }
    pyx::print_json(envelope(py::bool_(false), py::str(""), py::str(message)));
    return false;
}

namespace {

// Ends an interrupted run as an abort does: the framework's "Aborted" message and status 1. Run as
// the program, the command writes that message itself, straight to the program's standard error
// (the rest of what it writes there once interrupted is held back), as the framework prints it
// for an abort of `command` (in colour at a terminal), and then exits with status 1.
[[noreturn]] void end_as_aborted(py::handle command, py::error_already_set* cause) {
    if (pyx::supervised()) {
        pyx::print_abort_message([&] {
            if (pyx::truthy(pyx::attr("typer.core", "HAS_RICH")) &&
                !py::getattr(command, "rich_markup_mode", py::none()).is_none())
                pyx::attr("typer.rich_utils", "rich_abort_error")();
            else
                pyx::attr("click", "echo")("Aborted!", "file"_a = pyx::attr("sys", "stderr"));
        });
        pyx::raise_instance(typer().attr("Exit")(1));
    }
    if (cause) {
        py::raise_from(*cause, typer().attr("Abort").ptr(), "");
        throw py::error_already_set();
    }
    PyErr_SetNone(typer().attr("Abort").ptr());
    throw py::error_already_set();
}

// The command class of every command: typer's own, except that the command owns the process's
// signals while it runs: an interruption (Ctrl-C, or SIGTERM and SIGHUP, which interrupt a command
// the same way) ends the run as an abort does (end_as_aborted, whatever typer's version would do
// with it otherwise), and a later one waits for the clean-up of the first.
py::object command_class() {
    py::object typer_command = pyx::attr("typer.core", "TyperCommand");
    py::cpp_function invoke(
        [](py::object self, py::object ctx) -> py::object {
            pyx::CommandSignals signals;
            py::object result;
            try {
                signals.import_fragile_modules();
                result = pyx::attr("typer.core", "TyperCommand").attr("invoke")(self, ctx);
            } catch (py::error_already_set& e) {
                // An interruption ends the run as an abort, also one that a library swallowed
                // (a destructor's) or turned into an error of its own on the way.
                if (!e.matches(PyExc_KeyboardInterrupt) && !pyx::interrupted()) throw;
                pyx::interruption_taken();
                end_as_aborted(self, &e);
            }
            if (pyx::interrupted()) {
                pyx::interruption_taken();
                end_as_aborted(self, nullptr);
            }
            return result;
        },
        py::arg("self"), py::arg("ctx"));
    py::dict ns("__module__"_a = MODULE, "__qualname__"_a = "Command",
                "invoke"_a = pyx::method(invoke));
    return pyx::attr("builtins", "type")("Command", py::make_tuple(typer_command), ns);
}

}  // namespace

void register_command(py::object app, py::object fn, const std::string& word,
                      py::dict context_settings, bool add_help_option) {
    py::dict kw("name"_a = word, "cls"_a = command_class());
    if (py::len(context_settings)) kw["context_settings"] = context_settings;
    if (!add_help_option) kw["add_help_option"] = false;
    app.attr("command") (**kw)(fn);
}

}  // namespace morvalink::cli::main
