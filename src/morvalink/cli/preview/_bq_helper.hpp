// The C++ API of morvalink.cli.preview._bq_helper: BigQuery through the client held by the
// project's dbt connection.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cli::preview::bq_helper {
namespace py = pybind11;

// (error text or None, bytes or None, cost or None) of a dry run of `query`; ("No compiled sql
// found.", None, None) without a query.
py::tuple bq_dry_run(py::object proj, py::object query);

// ("", [{"name", "type"} per top-level field]) of a relation, or (error text, None).
py::tuple bq_describe(py::object proj, py::object relation_name);

}  // namespace morvalink::cli::preview::bq_helper
