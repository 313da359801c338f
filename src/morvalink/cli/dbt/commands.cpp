// The dbt sub-commands that take deferral options, and those that take no target path.
#include "pyx/pyx.hpp"

namespace py = pybind11;

MORVALINK_MODULE(cli_dbt_commands, m) {
    py::list defer;
    for (const char* c : {"run", "test", "build", "compile", "snapshot"}) defer.append(c);
    m.attr("DEFER_ELIGIBLE") = defer;
    py::list no_target;
    for (const char* c : {"debug", "deps", "init"}) no_target.append(c);
    m.attr("NOT_TARGET_ELIGIBLE") = no_target;
}
