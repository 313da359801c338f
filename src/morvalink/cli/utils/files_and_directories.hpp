// What other modules call directly from the file helpers.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cli::utils::files_and_directories {
namespace py = pybind11;

// Replaces the file at `path` with `data` in one step: a temporary file beside it (beside the
// file a symbolic link names, so the link stays a link) is renamed over it; an existing file keeps
// its permission bits. A failure leaves the old file as it was.
void write_bytes_atomically(py::object path, const py::bytes& data);

}  // namespace morvalink::cli::utils::files_and_directories
