// Module morvalink.cli.dbt.templates.
#include "pyx/pyx.hpp"

namespace py = pybind11;

MORVALINK_MODULE(cli_dbt_templates, m) { (void)m; }
