// Module morvalink.cli.project.
#include "pyx/pyx.hpp"

namespace py = pybind11;

MORVALINK_MODULE(cli_project, m) { (void)m; }
