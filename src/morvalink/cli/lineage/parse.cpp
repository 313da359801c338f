// Module morvalink.cli.lineage.parse.
#include "pyx/pyx.hpp"

namespace py = pybind11;

MORVALINK_MODULE(cli_lineage_parse, m) { (void)m; }
