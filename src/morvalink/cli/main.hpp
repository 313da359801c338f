// The C++ API of morvalink.cli.main: the command-line application.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cli::main {
namespace py = pybind11;

// `app`, the command-line application (a typer application) with every command registered.
py::object app();

}  // namespace morvalink::cli::main
