// Module morvalink.cli.utils.strings.
#include "pyx/pyx.hpp"

namespace py = pybind11;

MORVALINK_MODULE(cli_utils_strings, m) { (void)m; }
