// Module morvalink.cli.utils.functions.
#include "pyx/pyx.hpp"

namespace py = pybind11;

MORVALINK_MODULE(cli_utils_functions, m) { (void)m; }
