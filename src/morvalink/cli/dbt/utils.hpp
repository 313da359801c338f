// The C++ API of morvalink.cli.dbt.utils: dropping a warehouse schema.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cli::dbt {
namespace py = pybind11;

// Drops `schema` (quoted as an identifier of the project's dialect; a name that cannot be one
// raises ValueError) with everything in it through a generated dbt macro, or in a dry run only
// logs the statement; returns the dbt outcome as the triple (dbt's output text, "", success).
py::tuple delete_schema(py::object proj, py::str schema, py::object dry_run = py::bool_(false));

}  // namespace morvalink::cli::dbt
