// The C++ API of morvalink.cli.preview.validate: validation of nodes against the warehouse.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cli::preview::validate {
namespace py = pybind11;

// The result envelope of validating each of `node_ids` (their SQL from `compiled_sql_list` where
// it gives a text, else their compiled files; compiled first with `recompile` or `defer`): the
// warehouse's check, and with `only_check_database` off the lineage preparation's records of the
// nodes it accepted, one ValidationOutput dictionary per node in order.
py::dict get_validation_parallel(py::object proj, py::object node_ids,
                                 py::object compiled_sql_list = py::none(),
                                 py::object recompile = py::bool_(false),
                                 py::object only_check_database = py::bool_(true),
                                 py::object defer = py::bool_(false));

}  // namespace morvalink::cli::preview::validate
