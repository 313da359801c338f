// Module morvalink.cli.dbt.macros.
#include "pyx/pyx.hpp"

namespace py = pybind11;

MORVALINK_MODULE(cli_dbt_macros, m) { (void)m; }
