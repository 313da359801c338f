// Module morvalink.cli.utils.dataframes.
#include "pyx/pyx.hpp"

namespace py = pybind11;

MORVALINK_MODULE(cli_utils_dataframes, m) {
    (void)m;
}
