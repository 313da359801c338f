// BigQuery through the client held by the project's dbt connection: dry runs with a cost
// estimate, and table schemas.
#include "morvalink/cli/preview/_bq_helper.hpp"

namespace py = pybind11;

namespace morvalink::cli::preview::bq_helper {

// The client's error text cut to its message: before the first blank line, after the last
// "prettyPrint=false: ".
py::str bq_error_parse(py::handle error) {
    std::string text = pyx::str(error);
    size_t blank = text.find("\n\n");
    if (blank != std::string::npos) text = text.substr(0, blank);
    static const std::string marker = "prettyPrint=false: ";
    size_t last = text.rfind(marker);
    if (last != std::string::npos) text = text.substr(last + marker.size());
    return py::str(text);
}

namespace {

py::object client(py::object proj) {
    return proj.attr("connection").attr("handle");
}

}  // namespace

// (error text or None, bytes or None, cost or None) of a dry run of `query`.
py::tuple bq_dry_run(py::object proj, py::object query) {
    proj.attr("get_dbt_connection")();
    py::object bigquery = pyx::imp("google.cloud.bigquery");
    if (query.is_none() || !pyx::truthy(query))
        return py::make_tuple(py::str("No compiled sql found."), py::none(), py::none());
    py::object config =
        bigquery.attr("QueryJobConfig")("dry_run"_a = true, "use_query_cache"_a = false);
    try {
        py::object job = client(proj).attr("query")(query, "job_config"_a = config);
        py::object bytes = job.attr("total_bytes_processed");
        py::object cost = (bytes * py::int_(5)) * py::float_(1e-12);
        return py::make_tuple(py::none(), bytes, cost);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // interruptions and exits go on
        return py::make_tuple(bq_error_parse(e.value()), py::none(), py::none());
    }
}

// ("", [{"name", "type"} per top-level field]) of a relation, or (error text, None).
py::tuple bq_describe(py::object proj, py::object relation_name) {
    proj.attr("get_dbt_connection")();
    try {
        py::object table_id = relation_name.attr("replace")("`", "");
        py::object table = client(proj).attr("get_table")(table_id);
        py::list records;
        for (auto field : table.attr("schema")) {
            py::dict record;
            record["name"] = field.attr("name");
            record["type"] = field.attr("field_type");
            records.append(record);
        }
        return py::make_tuple(py::str(""), records);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::make_tuple(bq_error_parse(e.value()), py::none());
    }
}

}  // namespace morvalink::cli::preview::bq_helper

MORVALINK_MODULE(cli_preview__bq_helper, m) {
    using namespace morvalink::cli::preview::bq_helper;
    m.def("bq_error_parse", &bq_error_parse, py::arg("error"));
    m.def("bq_dry_run", &bq_dry_run, py::arg("proj"), py::arg("query").none(true));
    m.def("bq_describe", &bq_describe, py::arg("proj"), py::arg("relation_name"));
}
