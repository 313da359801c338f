// Module morvalink.cli.lib.logger.
#include "pyx/pyx.hpp"

namespace py = pybind11;

MORVALINK_MODULE(cli_lib_logger, m) {
    (void)m;
}
