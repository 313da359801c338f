// The C++ API of morvalink.cli.dbt.errors: dbt's error banners in dbt output, as DBTError reads
// them.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cli::dbt::errors {
namespace py = pybind11;

// DBTError, the class of the banners.
py::object error_class();

// DBTError.has_dbt_error: whether `text` holds one of the banners.
bool has_dbt_error(py::object text);
// DBTError.extract_dbt_error: the text after the first banner (in the class's order), stripped;
// None when there is none.
py::object extract_dbt_error(py::object text);
// DBTError.adj_dbt_output: {"success", "stdout", "stderr"}, with a failed run's banner message
// moved from its output to stderr when stderr is empty.
py::dict adj_dbt_output(py::object success, py::object stdout_, py::object stderr_);

}  // namespace morvalink::cli::dbt::errors
