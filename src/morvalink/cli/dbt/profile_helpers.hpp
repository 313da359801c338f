// The C++ API of morvalink.cli.dbt.profile_helpers: the per-dialect rules for the profile key
// that holds the schema.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cli::dbt::profile_helpers {
namespace py = pybind11;

// SCHEMA_HELPER: per dialect, the rule set for the key that holds the schema ("dataset", or its
// alternative "schema", on BigQuery; "schema" elsewhere), its value empty.
py::object schema_helper();

}  // namespace morvalink::cli::dbt::profile_helpers
