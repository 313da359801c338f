// The C++ API of morvalink.cli.preview.describe: nodes' columns as the warehouse lists them.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cli::preview::describe {
namespace py = pybind11;

// The result envelope of describing each of `node_ids`, one DescribeOutput dictionary per node in
// order; with `update` the columns found are written into the project's catalog. With `defer` the
// first node of the manifest that is not selected is compiled first (selecting every node is an
// error).
py::dict describe_parallel(py::object proj, py::object node_ids,
                           py::object update = py::bool_(false),
                           py::object defer = py::bool_(false));

}  // namespace morvalink::cli::preview::describe
