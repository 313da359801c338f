// The C++ API of morvalink.cli.dbt.dialect: the two enumerations of supported warehouses and dbt
// minor versions.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cli::dbt::dialect {
namespace py = pybind11;

// DBTDialect, the warehouses ("bigquery", ..., "duckdb").
py::object dialect_enum();
// DBTVersion, the dbt minor versions ("1.3" to "1.8").
py::object version_enum();

}  // namespace morvalink::cli::dbt::dialect
