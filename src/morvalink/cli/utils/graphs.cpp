// Module morvalink.cli.utils.graphs.
#include "pyx/pyx.hpp"

namespace py = pybind11;

MORVALINK_MODULE(cli_utils_graphs, m) { (void)m; }
