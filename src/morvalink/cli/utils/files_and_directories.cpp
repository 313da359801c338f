// Module morvalink.cli.utils.files_and_directories.
#include "pyx/pyx.hpp"

namespace py = pybind11;

MORVALINK_MODULE(cli_utils_files_and_directories, m) { (void)m; }
