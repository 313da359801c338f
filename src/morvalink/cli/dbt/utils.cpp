// Dropping a warehouse schema through a generated dbt macro.
#include "morvalink/cli/dbt/utils.hpp"

#include <cctype>
#include <string>

#include "morvalink/cli/dbt/errors.hpp"
#include "morvalink/cli/dbt/macros.hpp"
#include "morvalink/cli/project.hpp"

namespace morvalink::cli::dbt {

namespace {

// Each occurrence of `quote` is written twice, which is how a quote is escaped inside a quoted
// identifier: a"b with '"' becomes a""b.
std::string doubled(const std::string& text, char quote) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == quote) out += quote;
    }
    return out;
}

// True only for a name that starts with a letter or underscore and holds only letters, digits,
// underscores and dollar signs: "sales_1" passes, "1sales" and "my-schema" fail.
bool unquoted_identifier(const std::string& name) {
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
        return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '_' || c == '$')) return false;
    return true;
}

// Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), so "é", which is two bytes,
// counts as one.
std::size_t code_points(const std::string& utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

[[noreturn]] void refuse(const std::string& dialect, const py::str& schema) {
    pyx::raise(PyExc_ValueError,
               "Invalid schema name for " + dialect + ": " + pyx::str(py::repr(schema)));
}

// `schema` as a quoted identifier of the dialect; raises ValueError for a name that cannot be one.
// Snowflake resolves an unquoted name in upper case (that is how dbt creates schemas there), so a
// name that is a valid unquoted identifier is quoted in upper case and names the same schema.
std::string quote_schema(const std::string& dialect, const py::str& schema) {
    const std::string name = schema;
    // Empty names, and names holding any control character, are refused for every dialect.
    if (name.empty()) refuse(dialect, schema);
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) refuse(dialect, schema);
    // BigQuery accepts only letters, digits and underscores, up to 1024 bytes, so the backtick
    // quote never needs escaping.
    if (dialect == "bigquery") {
        if (name.size() > 1024) refuse(dialect, schema);
        for (unsigned char c : name)
            if (!(std::isalnum(c) || c == '_')) refuse(dialect, schema);
        return "`" + name + "`";
    }
    if (dialect == "databricks") {
        if (code_points(name) > 255) refuse(dialect, schema);
        return "`" + doubled(name, '`') + "`";
    }
    if (dialect == "snowflake") {
        if (code_points(name) > 255) refuse(dialect, schema);
        if (unquoted_identifier(name)) return "\"" + pyx::str(schema.attr("upper")()) + "\"";
        return "\"" + doubled(name, '"') + "\"";
    }
    // The Postgres and Redshift limits are in bytes, unlike the code-point limits above; any other
    // dialect gets double quotes with no length check.
    if ((dialect == "postgres" && name.size() > 63) || (dialect == "redshift" && name.size() > 127))
        refuse(dialect, schema);
    return "\"" + doubled(name, '"') + "\"";
}

}  // namespace

py::tuple delete_schema(py::object proj, py::str schema, py::object dry_run) {
    const std::string dialect = pyx::str(proj.attr("dialect"));
    const std::string statement =
        "DROP SCHEMA IF EXISTS " + quote_schema(dialect, schema) + " CASCADE;";
    // The statement goes in a raw block so that a "{%" inside a quoted name reaches the warehouse
    // as text instead of being read as Jinja.
    std::string contents = "{% set delete_stmt %}\n" + raw_block(statement) + "\n{% endset %}\n";
    contents += pyx::truthy(dry_run) ? "{% do log(delete_stmt, info=true) %}\n"
                                     : "{% do run_query(delete_stmt) %}\n";
    py::tuple result =
        generate_and_execute_macro(proj, py::str("delete_schema"), py::str("delete_schema"),
                                   py::str(BASIC_MACRO_TEMPLATE), py::str(contents));
    py::object output = result[0];
    // Success is judged only from dbt's output text; the macro is run without a save path, so
    // result[1] is not used.
    bool failed = errors::has_dbt_error(output);
    return project::DbtOutcome{output, py::str(""), py::bool_(!failed)}.to_python();
}

}  // namespace morvalink::cli::dbt

MORVALINK_MODULE(cli_dbt_utils, m) {
    using namespace pybind11;
    m.def("delete_schema", &morvalink::cli::dbt::delete_schema, arg("proj"), arg("schema"),
          arg("dry_run") = false,
          "Drops `schema` (quoted as an identifier of the project's dialect) through a generated "
          "dbt macro; returns (output, \"\", success).");
}
