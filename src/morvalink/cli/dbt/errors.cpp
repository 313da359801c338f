// Module morvalink.cli.dbt.errors.
#include "pyx/pyx.hpp"

namespace py = pybind11;

MORVALINK_MODULE(cli_dbt_errors, m) { (void)m; }
