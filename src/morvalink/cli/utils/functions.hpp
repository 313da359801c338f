// The C++ API of morvalink.cli.utils.functions: the scope that silences standard output.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cli::utils::functions {
namespace py = pybind11;

// A context manager that points sys.stdout at the null device for its length and puts the
// stream it found back afterwards.
py::object suppress_stdout();

}  // namespace morvalink::cli::utils::functions
