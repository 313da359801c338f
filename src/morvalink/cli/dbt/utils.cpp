// Module morvalink.cli.dbt.utils.
#include "pyx/pyx.hpp"

namespace py = pybind11;

MORVALINK_MODULE(cli_dbt_utils, m) { (void)m; }
