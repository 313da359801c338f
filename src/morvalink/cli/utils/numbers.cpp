// Module morvalink.cli.utils.numbers.
#include "pyx/pyx.hpp"

namespace py = pybind11;

MORVALINK_MODULE(cli_utils_numbers, m) {
    (void)m;
}
