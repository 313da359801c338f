// Module morvalink.cli.utils.dictionaries.
#include "pyx/pyx.hpp"

namespace py = pybind11;

MORVALINK_MODULE(cli_utils_dictionaries, m) {
    (void)m;
}
