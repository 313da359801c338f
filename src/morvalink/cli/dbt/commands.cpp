// Module morvalink.cli.dbt.commands.
#include "pyx/pyx.hpp"

namespace py = pybind11;

MORVALINK_MODULE(cli_dbt_commands, m) { (void)m; }
