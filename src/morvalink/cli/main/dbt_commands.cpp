// Commands: dbt_commands.
#include "morvalink/cli/main/common.hpp"

namespace morvalink::cli::main {

// Not built yet: registers nothing.
void register_dbt_commands_parse(py::module_& m, py::object app) {
    (void)m;
    (void)app;
}

// Not built yet: registers nothing.
void register_dbt_commands_compile(py::module_& m, py::object app) {
    (void)m;
    (void)app;
}

// Not built yet: registers nothing.
void register_dbt_commands_docs_generate(py::module_& m, py::object app) {
    (void)m;
    (void)app;
}

// Not built yet: registers nothing.
void register_dbt_commands_get(py::module_& m, py::object app) {
    (void)m;
    (void)app;
}

// Not built yet: registers nothing.
void register_dbt_commands_dbt(py::module_& m, py::object app) {
    (void)m;
    (void)app;
}

}  // namespace morvalink::cli::main
