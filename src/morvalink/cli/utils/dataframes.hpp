// The C++ API of morvalink.cli.utils.dataframes: tables rendered as one line of HTML.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cli::utils::dataframes {
namespace py = pybind11;

// The pandas table `df` as one line of HTML: newlines inside its text cells become <br> (`df` is
// changed in place), missing values a blank, texts as they are, the index only with `index`.
py::object generate_html_table(py::object df, bool index = false);

}  // namespace morvalink::cli::utils::dataframes
