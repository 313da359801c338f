// Source download: a BigQuery project's source tables read into data frames, whole, cut by a row
// limit or sampled by storage blocks.
#include <string>
#include <vector>

#include "pyx/pyx.hpp"

namespace py = pybind11;

namespace morvalink::cli::preview::download {

namespace {

// A BigQuery identifier in backticks; a name that cannot stand inside them is refused.
std::string quoted(const std::string& part) {
    // Refuses empty parts and any backtick, backslash, newline or carriage return; for example,
    // my-proj becomes `my-proj`.
    if (part.empty() || part.find_first_of("`\\\n\r") != std::string::npos)
        pyx::raise(PyExc_ValueError, "Not a usable BigQuery name: " + part);
    return "`" + part + "`";
}

// A plain split that ignores quoting; download strips backticks before calling it. "a..b" gives an
// empty middle part.
std::vector<std::string> split_dots(const std::string& text) {
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == '.')
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

// The BigQuery client behind the dbt connection, which download opens with get_dbt_connection
// before the first use.
py::object client(py::object proj) {
    return proj.attr("connection").attr("handle");
}

// The stored row count of dataset.table in the row-count table; none when it lists no single
// positive count for it.
py::object stored_rows(py::object rows_df, const std::string& dataset, const std::string& table) {
    // dropna drops every row that has a missing value in any column, not only the rows the filter
    // did not match.
    py::object by_dataset =
        rows_df.attr("where")(rows_df["dataset_id"].attr("__eq__")(py::str(dataset)))
            .attr("dropna")();
    py::object by_table =
        by_dataset.attr("where")(by_dataset["table_id"].attr("__eq__")(py::str(table)))
            .attr("dropna")();
    py::object counts = by_table["total_rows"];
    // Zero matches, or several, give none; a table listed in both queried regions gives two rows
    // and therefore none.
    if (py::len(counts) != 1) return py::none();
    double value = counts.attr("iloc")[py::int_(0)].cast<double>();
    // Zero, negative and NaN counts all fail this test, since comparing NaN is false.
    if (!(value > 0)) return py::none();
    return py::int_(static_cast<long long>(value));
}

}  // namespace

py::tuple download(py::object proj, py::object source_ids, py::object limit,
                   py::object max_sampling_percent) {
    // With no ids given, every source key in the manifest is downloaded.
    if (source_ids.is_none() || py::len(source_ids) == 0) {
        proj.attr("mount_manifest")();
        source_ids = pyx::to_list(proj.attr("manifest")["sources"]);
    }
    py::list dfs, relations;
    // Any other dialect gets two empty lists, without a connection ever being opened.
    if (pyx::str(proj.attr("dialect").attr("value")) != "bigquery")
        return py::make_tuple(dfs, relations);
    py::object bigquery = pyx::imp("google.cloud.bigquery");
    proj.attr("get_dbt_connection")();
    bool limited = !limit.is_none() && pyx::truthy(limit);
    bool sampling = !max_sampling_percent.is_none() && pyx::truthy(max_sampling_percent);

    py::object rows_df = py::none();
    // A limit of 0 counts as no limit, so no row counts are queried.
    if (limited) {
        py::tuple profile = proj.attr("get_profile_target")();
        std::string meta_project = pyx::str(profile[1]["project"]);
        py::list frames;
        // Row counts come from both regions and are concatenated into one frame before the source
        // loop.
        for (const char* region : {"region-us", "region-eu"}) {
            std::string sql =
                "select table_schema as dataset_id, table_name as table_id, total_rows from " +
                quoted(meta_project) + "." + quoted(region) + ".INFORMATION_SCHEMA.TABLE_STORAGE";
            frames.append(client(proj).attr("query")(sql).attr("to_dataframe")());
        }
        rows_df = pyx::attr("pandas", "concat")(frames);
    }

    for (auto source_id : source_ids) {
        py::object relation_name = proj.attr("get_relation_name")(source_id);
        if (relation_name.is_none() || !pyx::truthy(relation_name))
            pyx::raise(PyExc_ValueError,
                       "Could not get relation name for node " + pyx::str(source_id));
        std::string plain = pyx::str(relation_name.attr("replace")("`", ""));
        std::vector<std::string> parts = split_dots(plain);
        if (parts.size() != 3)
            pyx::raise(PyExc_ValueError, "Relation name of " + pyx::str(source_id) +
                                             " is not project.dataset.table: " + plain);
        const std::string &project_id = parts[0], &dataset_id = parts[1], &table_id = parts[2];

        // The sampling fraction; none when the row count is unknown, so the table is cut by the
        // row limit instead of sampled.
        py::object fraction = py::none();
        if (limited) {
            py::object rows = stored_rows(rows_df, dataset_id, table_id);
            // Example: a limit of 1000 and 50000 stored rows give a fraction of 0.02.
            if (!rows.is_none()) fraction = py::float_(limit.cast<double>() / rows.cast<double>());
        }
        py::object ref =
            bigquery.attr("DatasetReference")(project_id, dataset_id).attr("table")(table_id);
        py::object table = client(proj).attr("get_table")(ref);
        bool is_view = pyx::str(table.attr("table_type")) == "VIEW";

        std::string clause;
        // With no limit, or a limit at or above the stored row count (fraction 1 or more), the
        // whole table is read.
        if (!limited || (!fraction.is_none() && fraction.cast<double>() >= 1)) {
            clause = "";
        } else if (sampling && !fraction.is_none() &&
                   fraction.cast<double>() < max_sampling_percent.cast<double>() && !is_view) {
            py::object percent = pyx::attr("builtins", "round")(fraction * py::float_(100.0), 9);
            clause = "TABLESAMPLE SYSTEM (" + pyx::str(py::repr(percent)) + " PERCENT)";
        } else {
            // An unknown row count, a view, sampling turned off, or a fraction at or above the max
            // all end up with a plain row limit.
            clause = "limit " + pyx::str(py::int_(limit));
        }

        py::object frame;
        // A whole table is read through list_rows with no query; a view always goes through a
        // select.
        if (clause.empty() && !is_view) {
            frame = client(proj).attr("list_rows")(table).attr("to_dataframe")();
        } else {
            std::string sql = "select * from " + quoted(project_id) + "." + quoted(dataset_id) +
                              "." + quoted(table_id) + " " + clause;
            frame = client(proj).attr("query")(sql).attr("to_dataframe")();
        }
        dfs.append(frame);
        // relations is parallel to dfs: one (project, dataset, table) tuple per frame, in source
        // order.
        relations.append(py::make_tuple(project_id, dataset_id, table_id));
    }
    return py::make_tuple(dfs, relations);
}

}  // namespace morvalink::cli::preview::download

MORVALINK_MODULE(cli_preview_download, m) {
    using namespace morvalink::cli::preview::download;
    // When called from Python, max_sampling_percent defaults to 0.2 and both source_ids and limit
    // default to None.
    m.def("download", &download, py::arg("proj"), py::arg("source_ids") = py::none(),
          py::arg("limit") = py::none(), py::arg("max_sampling_percent") = 0.2);
}
