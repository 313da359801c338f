// Module morvalink.cli.lineage.custom_qualify.
#include "pyx/pyx.hpp"

namespace py = pybind11;

MORVALINK_MODULE(cli_lineage_custom_qualify, m) { (void)m; }
