// The C++ API of morvalink.cli.utils.strings: the text after a marker, and SQL indented.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cli::utils::strings {
namespace py = pybind11;

// Everything after the first occurrence of `text` in `string`; empty when it does not occur.
py::object get_text_after(py::object string, py::object text);
// Every line of `sql` behind four blanks, joined by "\n"; None for None or an empty text.
py::object indent_sql(py::object sql);

}  // namespace morvalink::cli::utils::strings
