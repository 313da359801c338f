// The dbt sub-commands that take deferral options, those that take no target path, and those that
// create or replace relations.
#include "morvalink/cli/dbt/commands.hpp"

namespace py = pybind11;

namespace morvalink::cli::dbt::commands {

constexpr const char* MODULE = "morvalink.cli.dbt.commands";

py::object defer_eligible() {
    return pyx::attr(MODULE, "DEFER_ELIGIBLE");
}

py::object not_target_eligible() {
    return pyx::attr(MODULE, "NOT_TARGET_ELIGIBLE");
}

bool writes_relations(py::handle word) {
    for (const char* c : {"run", "build", "seed", "snapshot", "clone", "retry"})
        if (py::str(c).equal(word)) return true;
    return false;
}

}  // namespace morvalink::cli::dbt::commands

MORVALINK_MODULE(cli_dbt_commands, m) {
    py::list defer;
    for (const char* c : {"run", "test", "build", "compile", "snapshot"}) defer.append(c);
    m.attr("DEFER_ELIGIBLE") = defer;
    py::list no_target;
    for (const char* c : {"debug", "deps", "init"}) no_target.append(c);
    m.attr("NOT_TARGET_ELIGIBLE") = no_target;
}
