// The C++ API of morvalink.cli.lib.install: the dbt adapter of a dialect and dbt version.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cli::lib::install {
namespace py = pybind11;

// What an installation gives back: the installer's error text and its output text; ("", message)
// when the adapter is in place at the end. Python sees the pair (error text, output text).
struct InstallOutcome {
    py::object error_text;
    py::object output_text;

    py::tuple to_python() const { return py::make_tuple(error_text, output_text); }
};

// Installs the adapter of `dialect` beside dbt-core of `version` unless it is in place.
InstallOutcome setup_dbt(py::object dialect, py::object version);

}  // namespace morvalink::cli::lib::install
