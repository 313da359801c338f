// Module morvalink.cli.utils.packages.
#include "pyx/pyx.hpp"

namespace py = pybind11;

MORVALINK_MODULE(cli_utils_packages, m) { (void)m; }
