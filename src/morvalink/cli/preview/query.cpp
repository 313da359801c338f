// Preview: the first rows of nodes' compiled SQL, through a generated macro with a row limit.
#include "morvalink/cli/preview/query.hpp"

#include <string>

#include "morvalink/cli/dbt/errors.hpp"
#include "morvalink/cli/dbt/macros.hpp"
#include "morvalink/cli/lib/errors.hpp"
#include "morvalink/cli/preview/_pool.hpp"
#include "morvalink/cli/project.hpp"
#include "pyx/lib.hpp"

namespace py = pybind11;

namespace morvalink::cli::preview::query {

namespace {

const char* MODULE = "morvalink.cli.preview.query";
const char* NO_SQL = "Could not get compiled sql for model";

py::object output_class() {
    return pyx::attr(MODULE, "PreviewOutput");
}

namespace errors = morvalink::cli::lib::errors;
using errors::Kind;

py::object one_error(py::handle proj, py::handle node_id, Kind kind, py::handle msg) {
    py::list records;
    records.append(errors::node_error(node_id, kind, msg, proj.attr("dialect")));
    return records;
}

}  // namespace

// The node's SQL nested unchanged in a row-limited select. It is not re-indented: a line break
// inside a string literal belongs to the literal.
std::string preview_sql(py::handle sql, py::handle limit) {
    std::string text = pyx::str(sql);
    // A final line break of the SQL ends its last line; no empty line before the parenthesis.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    std::string out = "select * from (\n" + text + "\n";
    if (limit.is_none())
        out += ") as qp \n";
    else
        out +=
            ") as qp limit " + pyx::str(py::int_(py::reinterpret_borrow<py::object>(limit))) + "\n";
    return out;
}

// (dbt output, result file text or None), or (NO_SQL, None) for a node without compiled SQL.
py::tuple get_preview(py::object proj, py::object node_id, py::object compiled_sql,
                      py::object limit) {
    if (compiled_sql.is_none() || !pyx::truthy(compiled_sql)) {
        // The project's records of a bad file are its own; preview names the missing SQL alone.
        py::list one;
        one.append(node_id);
        compiled_sql = project::read_compiled_sql(proj, one, false)[0].sql;
        if (compiled_sql.is_none()) return py::make_tuple(py::str(NO_SQL), py::none());
    }
    py::object dirname = pyx::lib::dirname();
    return dbt::run_query_macro(proj, "preview", preview_sql(compiled_sql, limit),
                                dirname(proj.attr("manifest_path")), "preview");
}

py::object process_preview_output(py::object proj, py::object node_id, py::object output) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(output);
    if (!pair[1].is_none()) return output_class()(py::none(), pair[1]);
    py::object text = pair[0];
    if (text.equal(py::str(NO_SQL)))
        return output_class()(one_error(proj, node_id, Kind::FILE_NOT_FOUND, text), py::none());
    if (dbt::errors::has_dbt_error(text))
        return output_class()(
            one_error(proj, node_id, Kind::DATABASE_ERROR, dbt::errors::extract_dbt_error(text)),
            py::none());
    return output_class()(one_error(proj, node_id, Kind::MISCELLANEOUS_ERROR, text), py::none());
}

py::object query_preview(py::object proj, py::object node_id, py::object compiled_sql,
                         py::object limit) {
    return process_preview_output(proj, node_id, get_preview(proj, node_id, compiled_sql, limit));
}

py::dict query_preview_parallel(py::object proj, py::object node_ids, py::object compiled_sql_list,
                                py::object limit, py::object recompile, py::object defer) {
    return pool::check_nodes(
        proj, node_ids, compiled_sql_list, recompile, defer, MODULE, "query_preview",
        [&](const pool::NodeSql& n) { return py::make_tuple(n.node_id, n.sql, limit); },
        [&](const pool::NodeSql& n) {
            return output_class()(one_error(proj, n.node_id, Kind::FILE_NOT_FOUND, py::str(NO_SQL)),
                                  py::none());
        });
}

}  // namespace morvalink::cli::preview::query

MORVALINK_MODULE(cli_preview_query, m) {
    using namespace morvalink::cli::preview::query;
    morvalink::cli::preview::pool::output_class(
        m, "PreviewOutput", {"preview"},
        "One node's preview: error records, or the rows as the result file's JSON text.");
    m.def("preview_sql", &preview_sql, py::arg("sql"), py::arg("limit").none(true));
    m.def("get_preview", &get_preview, py::arg("proj"), py::arg("node_id"),
          py::arg("compiled_sql") = py::none(), py::arg("limit").none(true) = 100);
    m.def("process_preview_output", &process_preview_output, py::arg("proj"), py::arg("node_id"),
          py::arg("output"));
    m.def("query_preview", &query_preview, py::arg("proj"), py::arg("node_id"),
          py::arg("compiled_sql") = py::none(), py::arg("limit").none(true) = 100);
    m.def("query_preview_parallel", &query_preview_parallel, py::arg("proj"), py::arg("node_ids"),
          py::arg("compiled_sql_list") = py::none(), py::arg("limit").none(true) = 100,
          py::arg("recompile") = false, py::arg("defer") = false);
}
