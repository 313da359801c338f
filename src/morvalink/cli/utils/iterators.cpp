// Module morvalink.cli.utils.iterators.
#include "pyx/pyx.hpp"

namespace py = pybind11;

MORVALINK_MODULE(cli_utils_iterators, m) {
    (void)m;
}
