// Module morvalink.cli.utils.venvs.
#include "pyx/pyx.hpp"

namespace py = pybind11;

MORVALINK_MODULE(cli_utils_venvs, m) { (void)m; }
