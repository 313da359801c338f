// The C++ API of morvalink.cli.utils.packages: installed modules' source files rewritten for a
// while and written back.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cli::utils::packages {
namespace py = pybind11;

// Imports every module of `module_dict` (name -> [(text to find, replacement), ...]) and rewrites
// each one's source file with the pairs applied in order; returns the undo table
// name -> (source path, original source). When a later module fails, the files already
// rewritten are written back before the error goes on.
py::dict fix_imports(py::dict module_dict);
// Writes each source text of an undo table back to its file; a file that no longer exists is
// skipped.
void reverse_fix_imports(py::dict reverse_helper);

}  // namespace morvalink::cli::utils::packages
