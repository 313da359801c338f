// Module morvalink.cli.lib.install.
#include "pyx/pyx.hpp"

namespace py = pybind11;

MORVALINK_MODULE(cli_lib_install, m) { (void)m; }
