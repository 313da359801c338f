// The C++ API of morvalink.cli.utils.numbers: rounding to significant digits.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cli::utils::numbers {
namespace py = pybind11;

// `x` rounded to `sig` significant digits; whole values above 10**sig are only rounded to units,
// and zero gives the integer 0. Python's round (ties to even) on the exact stored value.
py::object adjusted_round(py::object x, py::object sig = py::int_(2));

}  // namespace morvalink::cli::utils::numbers
