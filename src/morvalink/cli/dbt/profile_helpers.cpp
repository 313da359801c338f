// Module morvalink.cli.dbt.profile_helpers.
#include "pyx/pyx.hpp"

namespace py = pybind11;

MORVALINK_MODULE(cli_dbt_profile_helpers, m) { (void)m; }
