// The dbt sub-commands that take deferral options, those that take no target path, those that
// create or replace relations, and those whose results dbt's later commands read.
#include "morvalink/cli/dbt/commands.hpp"

#include <optional>

namespace py = pybind11;

namespace morvalink::cli::dbt::commands {

constexpr const char* MODULE = "morvalink.cli.dbt.commands";

py::object defer_eligible() {
    return pyx::attr(MODULE, "DEFER_ELIGIBLE");
}

py::object not_target_eligible() {
    return pyx::attr(MODULE, "NOT_TARGET_ELIGIBLE");
}

namespace {

// The options of dbt's top-level command group (dbt 1.5 and later) that take values, each with the
// number of words that follow it; none where that group is not installed (dbt before 1.5, whose
// child program takes the line as it stands).
py::dict options_taking_values() {
    py::dict taken;
    py::object main;
    try {
        main = pyx::imp("dbt.cli.main");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return taken;
    }
    py::object group = py::getattr(main, "cli", py::none());
    if (group.is_none()) return taken;
    for (auto param : group.attr("params")) {
        if (pyx::truthy(param.attr("is_flag")) || pyx::truthy(param.attr("count"))) continue;
        for (const char* names : {"opts", "secondary_opts"})
            for (auto name : param.attr(names)) taken[name] = param.attr("nargs");
    }
    return taken;
}

// Where the dbt sub-command of a command line stands: its first word that is neither an option of
// the top-level group (`--debug`, `--log-level=debug`) nor the value of one (`--log-level debug`).
std::optional<size_t> sub_command_at(const py::list& words) {
    py::object taken;  // read from dbt only for a line that starts with an option
    for (size_t i = 0; i < py::len(words); ++i) {
        py::object w = words[i];
        if (!py::isinstance<py::str>(w) || !pyx::truthy(w.attr("startswith")("-"))) return i;
        if (!taken) taken = options_taking_values();
        if (taken.contains(w)) i += taken[w].cast<size_t>();
    }
    return std::nullopt;
}

bool is_one_of(py::handle word, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (py::str(name).equal(word)) return true;
    return false;
}

}  // namespace

bool writes_relations(const py::list& words) {
    std::optional<size_t> at = sub_command_at(words);
    return at && is_one_of(words[*at], {"run", "build", "seed", "snapshot", "clone", "retry"});
}

bool leaves_results(const py::list& words) {
    std::optional<size_t> at = sub_command_at(words);
    if (!at) return false;
    py::handle sub = words[*at];
    if (is_one_of(sub, {"run", "build", "seed", "snapshot", "test", "compile", "clone",
                        "run-operation", "retry"}))
        return true;
    // `docs generate` and `source freshness` (`snapshot-freshness` before dbt 1.5); the next word
    // names what they do, as dbt's own groups read it.
    if (*at + 1 >= py::len(words)) return false;
    py::handle action = words[*at + 1];
    return (is_one_of(sub, {"docs"}) && is_one_of(action, {"generate"})) ||
           (is_one_of(sub, {"source"}) && is_one_of(action, {"freshness", "snapshot-freshness"}));
}

}  // namespace morvalink::cli::dbt::commands

MORVALINK_MODULE(cli_dbt_commands, m) {
    py::list defer;
    for (const char* c : {"run", "test", "build", "compile", "snapshot"}) defer.append(c);
    m.attr("DEFER_ELIGIBLE") = defer;
    py::list no_target;
    for (const char* c : {"debug", "deps", "init"}) no_target.append(c);
    m.attr("NOT_TARGET_ELIGIBLE") = no_target;
    // Whether dbt's later commands (retry, the result: and source_status: selectors) read what a
    // run of the dbt command line `words` leaves in the target directory: the `dbt` command lets
    // dbt write its JSON artifacts for those.
    m.def(
        "leaves_results",
        [](py::object words) { return morvalink::cli::dbt::commands::leaves_results(py::list(words)); },
        py::arg("words"));
}
