// Per-dialect rules for the profile keys that hold the schema and BigQuery's billing limit.
#include "morvalink/cli/dbt/profile_helpers.hpp"

#include "morvalink/cli/dbt/dialect.hpp"

namespace py = pybind11;

namespace morvalink::cli::dbt::profile_helpers {

// schema_helper reads SCHEMA_HELPER from this module by attribute lookup at each call, so callers
// see the dict the module holds at that moment.
constexpr const char* MODULE = "morvalink.cli.dbt.profile_helpers";

py::object schema_helper() {
    return pyx::attr(MODULE, "SCHEMA_HELPER");
}

}  // namespace morvalink::cli::dbt::profile_helpers

MORVALINK_MODULE(cli_dbt_profile_helpers, m) {
    py::object dialect = morvalink::cli::dbt::dialect::dialect_enum();
    py::object bigquery = dialect.attr("BIGQUERY");

    // A fresh rule set per dialect: a change to one never reaches another.
    py::dict schema_helper;
    // Each dialect member except BIGQUERY gets its own rule set under the key "schema", keyed by
    // the member's value: an empty value that is never added when the profile lacks it.
    for (auto member : dialect) {
        if (member.is(bigquery)) continue;
        py::dict rule;
        rule["value"] = py::str("");
        rule["add_if_missing"] = false;
        py::dict rules;
        rules["schema"] = rule;
        schema_helper[member.attr("value")] = rules;
    }
    // BigQuery's schema key is "dataset", with "schema" accepted in its place; it is also empty
    // and never added.
    py::dict dataset_rule;
    dataset_rule["value"] = py::str("");
    dataset_rule["alternative_keys"] = py::list(py::make_tuple("schema"));
    dataset_rule["add_if_missing"] = false;
    py::dict bigquery_rules;
    bigquery_rules["dataset"] = dataset_rule;
    schema_helper[bigquery] = bigquery_rules;
    m.attr("SCHEMA_HELPER") = schema_helper;

    // The billing limit exists for BigQuery only: value 1, no alternative keys, added when the
    // profile lacks the key.
    py::dict bytes_rule;
    bytes_rule["value"] = 1;
    bytes_rule["alternative_keys"] = py::list();
    bytes_rule["add_if_missing"] = true;
    py::dict bytes_rules;
    bytes_rules["maximum_bytes_billed"] = bytes_rule;
    py::dict maximum_bytes_billed;
    maximum_bytes_billed[bigquery] = bytes_rules;
    m.attr("MAXIMUM_BYTES_BILLED") = maximum_bytes_billed;
}
