// The C++ API of morvalink.cli.preview.query: the first rows of nodes.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cli::preview::query {
namespace py = pybind11;

// The result envelope of previewing each of `node_ids` with at most `limit` rows (None: all), one
// PreviewOutput dictionary per node in order; their SQL as for validation.
py::dict query_preview_parallel(py::object proj, py::object node_ids,
                                py::object compiled_sql_list = py::none(),
                                py::object limit = py::int_(100),
                                py::object recompile = py::bool_(false),
                                py::object defer = py::bool_(false));

}  // namespace morvalink::cli::preview::query
