// The C++ API of morvalink.cli.lib.install: the dbt adapter of a dialect and dbt version.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cli::lib::install {
namespace py = pybind11;

// Installs the adapter of `dialect` beside dbt-core of `version` unless it is in place; returns
// (installer's error text, output text): ("", message) when the adapter is in place at the end.
py::tuple setup_dbt(py::object dialect, py::object version);

}  // namespace morvalink::cli::lib::install
