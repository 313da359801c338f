// Commands: install_dbt.
#include "morvalink/cli/main/common.hpp"

namespace morvalink::cli::main {

// Not built yet: registers nothing.
void register_install_dbt(py::module_& m, py::object app) {
    (void)m;
    (void)app;
}

}  // namespace morvalink::cli::main
