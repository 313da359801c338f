// Module morvalink.cli.lib.errors.
#include "pyx/pyx.hpp"

namespace py = pybind11;

MORVALINK_MODULE(cli_lib_errors, m) { (void)m; }
