// The supported warehouses and dbt minor versions, as str enums whose members act as their text.
#include "morvalink/cli/dbt/dialect.hpp"

namespace morvalink::cli::dbt::dialect {

// The accessors look each enum up by this module name on every call instead of keeping a
// reference.
constexpr const char* MODULE = "morvalink.cli.dbt.dialect";

py::object dialect_enum() {
    return pyx::attr(MODULE, "DBTDialect");
}

py::object version_enum() {
    return pyx::attr(MODULE, "DBTVersion");
}

}  // namespace morvalink::cli::dbt::dialect

MORVALINK_MODULE(cli_dbt_dialect, m) {
    // Each pair gives the member name, then its text. For example, DBTDialect.SNOWFLAKE has the
    // value "snowflake", which `dialect_of` in clone.cpp reads through `.value`.
    pyx::str_enum(m, "DBTDialect",
                  {{"BIGQUERY", "bigquery"},
                   {"SNOWFLAKE", "snowflake"},
                   {"DATABRICKS", "databricks"},
                   {"REDSHIFT", "redshift"},
                   {"POSTGRES", "postgres"},
                   {"DUCKDB", "duckdb"}});
    // Member names carry underscores because a dot cannot appear in a Python attribute name, while
    // the values keep the dotted versions "1.3" to "1.8".
    pyx::str_enum(m, "DBTVersion",
                  {{"v1_3", "1.3"},
                   {"v1_4", "1.4"},
                   {"v1_5", "1.5"},
                   {"v1_6", "1.6"},
                   {"v1_7", "1.7"},
                   {"v1_8", "1.8"}});
}
