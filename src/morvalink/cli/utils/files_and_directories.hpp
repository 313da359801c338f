// The C++ API of morvalink.cli.utils.files_and_directories: paths, the scoped working directory
// and whole-file JSON documents.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cli::utils::files_and_directories {
namespace py = pybind11;

// The absolute, normalised form of `path` after home-directory expansion.
py::object adjust_path(py::object path);
// `path` as the operating system's file functions take it (unchanged on POSIX).
py::object escape_path_for_os(py::object path);
// A context manager that makes `newdir` the working directory and restores the previous one.
py::object cd(py::object newdir);
// The JSON document of a file, read with orjson.
py::object load_orjson(py::object path);
// Writes `contents` as a compact JSON document (orjson), replacing the file in one step.
void save_orjson(py::object path, py::object contents);

}  // namespace morvalink::cli::utils::files_and_directories
