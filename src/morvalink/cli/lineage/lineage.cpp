// Module morvalink.cli.lineage.lineage.
#include "pyx/pyx.hpp"

namespace py = pybind11;

MORVALINK_MODULE(cli_lineage_lineage, m) { (void)m; }
