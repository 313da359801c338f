// Validation of nodes' compiled SQL against the warehouse: EXPLAIN through a generated macro, a
// dry run on BigQuery, with bytes and cost where the warehouse tells them.
#include "morvalink/cli/preview/validate.hpp"

#include <optional>
#include <string>

#include "morvalink/cli/dbt/errors.hpp"
#include "morvalink/cli/dbt/macros.hpp"
#include "morvalink/cli/lib/errors.hpp"
#include "morvalink/cli/lineage/parse.hpp"
#include "morvalink/cli/preview/_bq_helper.hpp"
#include "morvalink/cli/preview/_pool.hpp"
#include "morvalink/cli/project.hpp"
#include "morvalink/cli/utils/strings.hpp"
#include "pyx/lib.hpp"

namespace py = pybind11;

namespace morvalink::cli::preview::validate {

namespace {

const char* MODULE = "morvalink.cli.preview.validate";

namespace errors = morvalink::cli::lib::errors;
using errors::Kind;
using pool::dialect_of;

py::object output_class() {
    return pyx::attr(MODULE, "ValidationOutput");
}

bool has_text(py::handle value) {
    return !value.is_none() && py::isinstance<py::str>(value) && pyx::truthy(value);
}

// The text with which a BigQuery dry run answers a node without SQL.
const char* BQ_NO_SQL = "No compiled sql found.";

// The output of a node without SQL to validate: on BigQuery the dry run's answer, a database
// error "No compiled sql found." without context (there is no SQL to attach); elsewhere `records`,
// which say why the project has none (as its reader gave them).
py::object without_sql(py::object proj, py::object node_id, py::list records) {
    if (dialect_of(proj) == "bigquery") {
        records = py::list();
        records.append(errors::node_error(node_id, Kind::DATABASE_ERROR, py::str(BQ_NO_SQL),
                                          proj.attr("dialect")));
    }
    return output_class()(records, py::none(), py::none());
}

// The record of a node whose SQL is missing when only the reason is known (a raw result of
// validate_dialect).
py::list missing_file(py::object proj, py::object node_id, py::handle reason) {
    py::list records;
    records.append(errors::node_error(node_id, Kind::FILE_NOT_FOUND, reason, proj.attr("dialect")));
    return records;
}

// The node's compiled SQL through the project's reader (compiled first when its file is
// missing): the text, or None with the node's records added to `records`.
py::object read_sql(py::object proj, py::object node_id, py::list records) {
    py::list one;
    one.append(node_id);
    project::CompiledSql read = project::read_compiled_sql(proj, one, false)[0];
    for (py::handle record : read.errors) records.append(record);
    return read.sql;
}

}  // namespace

// The text run in the warehouse for one node: EXPLAIN (USING JSON on Snowflake) around the SQL.
std::string explain_text(const std::string& dialect, py::handle sql) {
    std::string head = dialect == "snowflake" ? "EXPLAIN USING JSON (\n" : "EXPLAIN (\n";
    std::string body =
        pyx::str(utils::strings::indent_sql(py::reinterpret_borrow<py::object>(sql)));
    return head + body + "\n" + ")\n";
}

// Raw result: (dry-run result | dbt output, result file text | None, SQL | None).
py::tuple validate_dialect(py::object proj, py::object node_id, py::object compiled_sql) {
    if (compiled_sql.is_none() || !pyx::truthy(compiled_sql)) {
        py::list records;
        compiled_sql = read_sql(proj, node_id, records);
        if (compiled_sql.is_none() && dialect_of(proj) != "bigquery") {
            // Nothing to explain: the project's own message says why.
            py::object msg = py::len(records) ? records[0].attr("msg")
                                              : py::object(py::str("Compiled SQL not found"));
            return py::make_tuple(msg, py::none(), py::none());
        }
    }
    std::string dialect = dialect_of(proj);
    if (dialect == "bigquery")
        return py::make_tuple(bq_helper::bq_dry_run(proj, compiled_sql), py::none(), compiled_sql);
    py::tuple macro = dbt::run_query_macro(proj, "validate", explain_text(dialect, compiled_sql),
                                           proj.attr("target_path"), "test");
    return py::make_tuple(macro[0], macro[1], compiled_sql);
}

// ValidationOutput of a raw result.
py::object process_validation_dialect(py::object proj, py::object node_id, py::object output) {
    py::tuple raw = py::reinterpret_borrow<py::tuple>(output);
    std::string dialect = dialect_of(proj);
    py::object sql = raw[2];
    py::object message = py::none(), bytes = py::none(), cost = py::none();
    py::object json_loads = pyx::lib::json_loads();

    // No SQL to validate: the node's compiled file could not be found. An empty one was sent to
    // the warehouse as it is, and its answer counts.
    if (sql.is_none()) return without_sql(proj, node_id, missing_file(proj, node_id, raw[0]));
    if (dialect == "bigquery") {
        py::tuple dry = py::reinterpret_borrow<py::tuple>(raw[0]);
        message = dry[0];
        bytes = dry[1];
        cost = dry[2];
    } else if (raw[1].is_none()) {
        py::object found = dbt::errors::extract_dbt_error(raw[0]);
        if (has_text(found)) {
            found = found.attr("strip")();
            if (dialect == "snowflake") {
                py::object parts = found.attr("split")(": ", 1);
                found = parts[py::int_(py::len(parts) - 1)];
            }
            message = found;
        }
    } else if (dialect == "snowflake") {
        py::object plan = json_loads(json_loads(raw[1])[py::int_(0)]["content"]);
        bytes = plan["GlobalStats"]["bytesAssigned"];
        cost = (bytes * py::int_(5)) * py::float_(1e-12);
    } else if (dialect == "databricks") {
        // The plan rows are JSON written by the result table; read them as JSON.
        py::list rows = json_loads(raw[1]);
        auto first_value = [](py::handle row) {
            py::object values = py::reinterpret_borrow<py::object>(row).attr("values")();
            return py::object(pyx::to_list(values)[0]);
        };
        if (py::len(rows) > 0 &&
            first_value(rows[0]).equal(py::str("Error occurred during query planning: ")))
            message = first_value(rows[1]);
    }

    if (has_text(message)) {
        // The SQL's context when there is SQL to show.
        std::optional<errors::Context> context;
        if (has_text(sql)) context = errors::Context{sql, py::list()};
        py::list records;
        records.append(errors::node_error(node_id, Kind::DATABASE_ERROR, message,
                                          proj.attr("dialect"), context));
        return output_class()(records, bytes, cost);
    }
    return output_class()(py::none(), bytes, cost);
}

py::object get_validation_dialect(py::object proj, py::object node_id, py::object compiled_sql) {
    if (compiled_sql.is_none() || !pyx::truthy(compiled_sql)) {
        py::list records;
        compiled_sql = read_sql(proj, node_id, records);
        if (compiled_sql.is_none()) return without_sql(proj, node_id, records);
    }
    return process_validation_dialect(proj, node_id, validate_dialect(proj, node_id, compiled_sql));
}

// The database check, then, for a node the warehouse accepted, the lineage preparation's records.
py::object get_validation(py::object proj, py::object node_id, py::object compiled_sql) {
    py::object checked = get_validation_dialect(proj, node_id, compiled_sql);
    py::object records = checked.attr("errors");
    if (!records.is_none() && py::len(records) > 0) return checked;
    py::list one;
    one.append(node_id);
    py::tuple parsed = lineage::parse::polyparse(proj, one, 0, 0, true);
    return output_class()(parsed[5], checked.attr("bytes_processed"), checked.attr("cost"));
}

py::dict get_validation_parallel(py::object proj, py::object node_ids, py::object compiled_sql_list,
                                 py::object recompile, py::object only_check_database,
                                 py::object defer) {
    const char* worker =
        pyx::truthy(only_check_database) ? "get_validation_dialect" : "get_validation";
    return pool::check_nodes(
        proj, node_ids, compiled_sql_list, recompile, defer, MODULE, worker,
        [](const pool::NodeSql& n) { return py::make_tuple(n.node_id, n.sql); },
        [&](const pool::NodeSql& n) { return without_sql(proj, n.node_id, n.errors); });
}

}  // namespace morvalink::cli::preview::validate

MORVALINK_MODULE(cli_preview_validate, m) {
    using namespace morvalink::cli::preview::validate;
    morvalink::cli::preview::pool::output_class(
        m, "ValidationOutput", {"bytes_processed", "cost"},
        "One node's validation: error records, the bytes the query would scan and its cost.");
    m.def(
        "explain_text",
        [](const std::string& dialect, py::object sql) { return explain_text(dialect, sql); },
        py::arg("dialect"), py::arg("sql"));
    m.def("validate_dialect", &validate_dialect, py::arg("proj"), py::arg("node_id"),
          py::arg("compiled_sql") = py::none());
    m.def("process_validation_dialect", &process_validation_dialect, py::arg("proj"),
          py::arg("node_id"), py::arg("output"));
    m.def("get_validation_dialect", &get_validation_dialect, py::arg("proj"), py::arg("node_id"),
          py::arg("compiled_sql") = py::none());
    m.def("get_validation", &get_validation, py::arg("proj"), py::arg("node_id"),
          py::arg("compiled_sql") = py::none());
    m.def("get_validation_parallel", &get_validation_parallel, py::arg("proj"), py::arg("node_ids"),
          py::arg("compiled_sql_list") = py::none(), py::arg("recompile") = false,
          py::arg("only_check_database") = true, py::arg("defer") = false);
}
