// Preview: the first rows of nodes' compiled SQL, through a generated macro with a row limit.
#include <string>

#include "morvalink/cli/preview/_pool.hpp"
#include "pyx/pyx.hpp"

namespace py = pybind11;

namespace morvalink::cli::preview::query {

namespace {

const char* MODULE = "morvalink.cli.preview.query";
const char* NO_SQL = "Could not get compiled sql for model";

py::object output_class() {
    return pyx::attr(MODULE, "PreviewOutput");
}

py::object one_error(py::handle proj, py::handle node_id, const char* kind, py::handle msg) {
    py::list errors;
    errors.append(pool::node_error(proj, node_id, kind, msg));
    return errors;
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
        compiled_sql = proj.attr("get_compiled_sql")(node_id);
        if (compiled_sql.is_none()) return py::make_tuple(py::str(NO_SQL), py::none());
    }
    py::object dirname = pyx::attr("os.path", "dirname");
    return pyx::attr("morvalink.cli.dbt.macros", "generate_and_execute_macro")(
        proj, "macro_name_prefix"_a = "preview", "macro_file_prefix"_a = "preview",
        "macro_contents"_a = preview_sql(compiled_sql, limit),
        "macro_template"_a = pyx::attr("morvalink.cli.dbt.templates", "QUERY_PREVIEW_TEMPLATE"),
        "save_path"_a = dirname(proj.attr("manifest_path")), "save_file_prefix"_a = "preview",
        "save_file_suffix"_a = "json");
}

py::object process_preview_output(py::object proj, py::object node_id, py::object output) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(output);
    if (!pair[1].is_none()) return output_class()(py::none(), pair[1]);
    py::object text = pair[0];
    py::object dbt_error = pyx::attr("morvalink.cli.dbt.errors", "DBTError");
    if (text.equal(py::str(NO_SQL)))
        return output_class()(one_error(proj, node_id, "FILE_NOT_FOUND", text), py::none());
    if (pyx::truthy(dbt_error.attr("has_dbt_error")(text)))
        return output_class()(
            one_error(proj, node_id, "DATABASE_ERROR", dbt_error.attr("extract_dbt_error")(text)),
            py::none());
    return output_class()(one_error(proj, node_id, "MISCELLANEOUS_ERROR", text), py::none());
}

py::object query_preview(py::object proj, py::object node_id, py::object compiled_sql,
                         py::object limit) {
    return process_preview_output(proj, node_id, get_preview(proj, node_id, compiled_sql, limit));
}

py::dict query_preview_parallel(py::object proj, py::object node_ids, py::object compiled_sql_list,
                                py::object limit, py::object recompile, py::object defer) {
    std::vector<pool::NodeSql> nodes;
    py::object early = pool::prepare(proj, node_ids, compiled_sql_list, recompile, defer, nodes);
    if (!early.is_none()) return early;
    py::list items;
    for (auto& n : nodes)
        if (!n.sql.is_none()) items.append(py::make_tuple(n.node_id, n.sql, limit));
    py::list done =
        pool::run(proj, MODULE, "query_preview", items, pool::stays_in_process(proj, nodes.size()));
    py::list records;
    size_t next = 0;
    for (auto& n : nodes) {
        if (!n.sql.is_none())
            records.append(done[next++]);
        else
            records.append(output_class()(
                one_error(proj, n.node_id, "FILE_NOT_FOUND", py::str(NO_SQL)), py::none()));
    }
    return pool::success_envelope(records);
}

}  // namespace morvalink::cli::preview::query

MORVALINK_MODULE(cli_preview_query, m) {
    using namespace morvalink::cli::preview::query;
    pyx::plain_class(
        m, "PreviewOutput",
        {{"__init__", pyx::method(py::cpp_function(
                          [](py::object self, py::object errors, py::object preview) {
                              self.attr("errors") = errors;
                              self.attr("preview") = preview;
                          },
                          py::arg("self"), py::arg("errors"), py::arg("preview")))},
         {"to_dict", pyx::method(py::cpp_function(
                         [](py::object self) {
                             return morvalink::cli::preview::pool::output_dict(self, {"preview"});
                         },
                         py::arg("self")))}},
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
