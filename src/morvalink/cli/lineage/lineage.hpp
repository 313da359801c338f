// The C++ API of morvalink.cli.lineage.lineage that other modules call: the column lineage of a
// project's selected models.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cli::lineage {
namespace py = pybind11;

// The lineage result of the models within the depths of `node_ids` (None: every model): the
// column graph and the table graph as node-link data with their edges downstream, the error
// records, and the source file path of each node of the wider selection. `proj` is a DBTProject
// with manifest and catalog loaded; `lineage_filters` the kinds of edge kept (empty: all).
py::tuple get_lineage(py::object proj, py::object node_ids, py::object predecessor_depth,
                      py::object successor_depth, py::object lineage_filters);

}  // namespace morvalink::cli::lineage
