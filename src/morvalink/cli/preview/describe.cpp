// Describe: each node's columns as the warehouse lists them, and the dbt catalog updated with them.
#include "morvalink/cli/preview/describe.hpp"

#include <string>
#include <vector>

#include "morvalink/cli/dbt/errors.hpp"
#include "morvalink/cli/dbt/macros.hpp"
#include "morvalink/cli/lib/errors.hpp"
#include "morvalink/cli/preview/_bq_helper.hpp"
#include "morvalink/cli/preview/_pool.hpp"
#include "morvalink/cli/project.hpp"
#include "morvalink/cli/utils/strings.hpp"
#include "pyx/lib.hpp"

namespace py = pybind11;

namespace morvalink::cli::preview::describe {

namespace {

const char* MODULE = "morvalink.cli.preview.describe";

using pool::dialect_of;

py::object output_class() {
    return pyx::attr(MODULE, "DescribeOutput");
}

// A relation name split at the dots that stand outside double quotes, each part unquoted
// ("" inside quotes is one quote).
std::vector<std::string> relation_parts(const std::string& name) {
    // Starts with one empty part, so an empty name gives [""] and an unquoted leading or doubled
    // dot gives an empty part. Example: "db"."my""sch".t gives db, my"sch and t.
    std::vector<std::string> parts(1);
    bool quoted = false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '"') {
            // A doubled quote counts as a literal quote only while inside quotes; outside quotes a
            // quote just opens quoting.
            if (quoted && i + 1 < name.size() && name[i + 1] == '"') {
                parts.back() += '"';
                ++i;
            } else {
                quoted = !quoted;
            }
        } else if (c == '.' && !quoted) {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

// A text as an SQL string literal body: every single quote doubled.
std::string sql_literal(const std::string& text) {
    // Backslashes and other characters pass through unchanged; only quotes are doubled, so O'Brien
    // becomes O''Brien.
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out;
}

}  // namespace

// (column query, from_keys) of a dialect other than BigQuery.
py::tuple column_query(const std::string& dialect, const std::string& relation_name) {
    // Each branch pairs the SQL with the keys of the result row that hold the column's name and
    // type; get_columns_dialect renames them to "name" and "type". The relation name is pasted
    // into the SQL unchanged.
    if (dialect == "snowflake")
        return py::make_tuple("DESCRIBE TABLE " + relation_name + "\n",
                              py::make_tuple("name", "type"));
    if (dialect == "databricks")
        return py::make_tuple("DESCRIBE TABLE " + relation_name + "\n",
                              py::make_tuple("col_name", "data_type"));
    if (dialect == "duckdb")
        return py::make_tuple("DESCRIBE TABLE " + relation_name + "\n",
                              py::make_tuple("column_name", "column_type"));
    if (dialect == "redshift")
        return py::make_tuple("SHOW COLUMNS FROM TABLE " + relation_name + "\n",
                              py::make_tuple("column_name", "data_type"));
    if (dialect == "postgres") {
        std::vector<std::string> parts = relation_parts(relation_name);
        // Only the second and third parts are used, as schema and table; the database part and any
        // parts after the third are ignored. Example: "analytics"."public"."orders" filters on
        // schema public and table orders.
        if (parts.size() < 3)
            pyx::raise(PyExc_ValueError,
                       "Relation name without database, schema and table: " + relation_name);
        return py::make_tuple("SELECT * FROM information_schema.columns WHERE table_schema = '" +
                                  sql_literal(parts[1]) + "' AND table_name = '" +
                                  sql_literal(parts[2]) + "' ORDER BY ordinal_position\n",
                              py::make_tuple("column_name", "data_type"));
    }
    // Every dialect not listed above ends here with a ValueError, including bigquery, which
    // get_columns_dialect handles before calling this.
    pyx::raise(PyExc_ValueError, "No column query for the dialect " + dialect);
}

// Returns (text, columns or None): the text is dbt's output or a message of its own, and the
// columns are a list of {"name", "type"} dicts in the warehouse's row order.
py::tuple get_columns_dialect(py::object proj, py::object node_id) {
    // The manifest is mounted without forcing, so a manifest that is already loaded is reused.
    proj.attr("mount_manifest")();
    py::object relation_name = proj.attr("get_relation_name")(node_id);
    // A parse after a miss, unless the fan-out's pre-flight has already parsed for every node.
    if (relation_name.is_none() && !pool::preflight_done()) {
        proj.attr("mount_manifest")("force_run"_a = true, "force_read"_a = true);
        relation_name = proj.attr("get_relation_name")(node_id);
    }
    // With None columns, process_describe_output reports this message through its error branches.
    if (relation_name.is_none())
        return py::make_tuple(
            py::str("Can't find relation " + pyx::str(node_id) + " in manifest after compiling."),
            py::none());
    std::string dialect = dialect_of(proj);
    // BigQuery skips the macro path entirely; its helper's result is returned as is.
    if (dialect == "bigquery") return bq_helper::bq_describe(proj, relation_name);
    py::tuple query = column_query(dialect, pyx::str(relation_name));
    py::tuple macro = dbt::run_query_macro(proj, "describe", pyx::str(query[0]),
                                           proj.attr("target_path"), "test");
    py::object saved = macro[1];
    // No saved result, or empty text, means the query gave no rows file; the dbt output is kept
    // for error extraction.
    if (saved.is_none() || !pyx::truthy(saved)) return py::make_tuple(macro[0], py::none());
    py::tuple from_keys = query[1];
    py::list columns;
    // The saved text is a JSON list of row objects. Example: a Databricks row {"col_name": "id",
    // "data_type": "int"} becomes {"name": "id", "type": "int"}.
    for (auto row : pyx::lib::json_loads()(saved)) {
        py::dict record;
        record["name"] = row[from_keys[0]];
        record["type"] = row[from_keys[1]];
        columns.append(record);
    }
    return py::make_tuple(macro[0], columns);
}

py::object process_describe_output(py::object proj, py::object node_id, py::object output) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(output);
    py::object text = pair[0], columns = pair[1];
    // A non-empty column list wins even if the text also carries errors.
    if (!columns.is_none() && py::len(columns) > 0) return output_class()(py::none(), columns);
    using lib::errors::Kind;
    bool has_text = !text.is_none() && pyx::truthy(text);
    Kind kind = Kind::DATABASE_ERROR;
    py::object msg;
    // The branches are tried in order, so a "Database Error" banner takes precedence over other
    // dbt error banners.
    if (has_text && text.contains("Database Error")) {
        msg = utils::strings::get_text_after(text, py::str("Database Error")).attr("strip")();
    } else if (has_text && dbt::errors::has_dbt_error(text)) {
        // Whatever banner dbt gave the warehouse's failure (dbt-duckdb says "Runtime Error").
        msg = dbt::errors::extract_dbt_error(text);
    } else if (!columns.is_none()) {
        // The query ran but returned no rows, so the relation has no columns in the warehouse.
        msg = py::str("No columns found for " + pyx::str(node_id) + " in database.");
    } else {
        // Columns are None and no banner was found, which covers the relation missing from the
        // manifest; the message is the text or an empty string.
        kind = Kind::FILE_NOT_FOUND;
        msg = has_text ? text : py::str("");
    }
    py::list records;
    records.append(lib::errors::node_error(node_id, kind, msg, proj.attr("dialect")));
    return output_class()(records, py::none());
}

// The per-node worker that describe_parallel hands to the pool, one node id per call.
py::object describe(py::object proj, py::object node_id) {
    return process_describe_output(proj, node_id, get_columns_dialect(proj, node_id));
}

namespace {

// A catalog entry in dbt's own shape for a node or source the catalog does not list yet.
py::dict new_catalog_entry(py::object proj, py::object node_id) {
    std::string id = pyx::str(node_id);
    // An id starting with "source." is looked up among the manifest's sources, and any other id
    // among its nodes.
    bool source = id.rfind("source.", 0) == 0;
    py::object record = proj.attr("manifest")[source ? "sources" : "nodes"].attr("get")(node_id);
    // An id missing from the manifest still gets an entry, with every metadata value None except
    // the type.
    if (record.is_none()) record = py::dict();
    py::object config = record.attr("get")("config");
    py::object materialized =
        config.is_none() ? py::object(py::none()) : config.attr("get")("materialized");
    // The table name is the alias if one is set, else the identifier, else the plain name.
    py::object name = record.attr("get")("alias");
    if (name.is_none()) name = record.attr("get")("identifier");
    if (name.is_none()) name = record.attr("get")("name");
    py::dict metadata;
    // Only materialized "view" gives VIEW; a missing config or any other materialization gives
    // BASE TABLE.
    metadata["type"] = py::str(
        !materialized.is_none() && pyx::str(materialized) == "view" ? "VIEW" : "BASE TABLE");
    metadata["schema"] = record.attr("get")("schema");
    metadata["name"] = name;
    metadata["database"] = record.attr("get")("database");
    metadata["comment"] = py::none();
    metadata["owner"] = py::none();
    py::dict has_stats;
    has_stats["id"] = "has_stats";
    has_stats["label"] = "Has Stats?";
    has_stats["value"] = py::bool_(false);
    has_stats["include"] = py::bool_(false);
    has_stats["description"] = "Indicates whether there are statistics for this table";
    py::dict stats;
    stats["has_stats"] = has_stats;
    py::dict entry;
    entry["metadata"] = metadata;
    // Columns start empty; write_columns replaces them straight after.
    entry["columns"] = py::dict();
    entry["stats"] = stats;
    entry["unique_id"] = node_id;
    return entry;
}

// The comment the catalog already holds for a column (matched by name, then case-blind).
py::object kept_comment(py::handle old_columns, py::handle name) {
    // None when the old entry has no columns key, so new columns get no comment.
    if (old_columns.is_none()) return py::none();
    py::object exact = old_columns.attr("get")(name);
    // An exact name match wins. Example: a new column "ID" keeps the comment of an old "ID" before
    // any lowercase comparison is tried.
    if (!exact.is_none()) return exact.attr("get")("comment", py::none());
    // A case-blind scan returns the first old column whose lowercased name matches, in dict order;
    // for example, a new "ID" takes the comment of an old "id".
    std::string lower = pyx::str(py::str(name).attr("lower")());
    for (auto item : old_columns.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        if (pyx::str(py::str(kv[0]).attr("lower")()) == lower)
            return kv[1].attr("get")("comment", py::none());
    }
    return py::none();
}

// Puts the described columns of `to_save` (node id -> column entries) into the project's catalog.
void write_columns(py::object proj, const py::dict& to_save) {
    // The changes go into a copy: a failure on the way leaves the project's catalog as it was.
    py::object catalog = pyx::attr("copy", "deepcopy")(proj.attr("catalog"));
    // One pass per node id; the catalog section is chosen by the same "source." prefix as in the
    // manifest.
    for (auto item : to_save) {
        std::string id = pyx::str(item.first);
        const char* section = id.rfind("source.", 0) == 0 ? "sources" : "nodes";
        if (!catalog.contains(section)) catalog[section] = py::dict();
        py::object table = catalog[section];
        py::object key = py::reinterpret_borrow<py::object>(item.first);
        // Only absent entries are created; an existing entry keeps its metadata and stats, and
        // only its columns change.
        if (!table.contains(key)) table[key] = new_catalog_entry(proj, key);
        py::object entry = table[key];
        py::object old_columns = entry.attr("get")("columns");
        py::dict described = py::reinterpret_borrow<py::dict>(item.second);
        for (auto col : described) {
            py::object comment = kept_comment(old_columns, col.first);
            // The comment that update_catalog set to None is overwritten in place by the old
            // comment, or stays None when no old column matches.
            col.second["comment"] = comment;
        }
        // The columns are replaced wholesale, so a column the warehouse no longer lists disappears
        // from the catalog.
        entry["columns"] = described;
    }
    // The project sees the new catalog only after every node has been written.
    proj.attr("catalog") = catalog;
}

// Results and node ids are paired by position, and the shorter list sets how many pairs there are.
void update_catalog(py::object proj, const py::list& node_ids, const py::list& results) {
    py::dict to_save;
    for (size_t i = 0; i < py::len(results) && i < py::len(node_ids); ++i) {
        // column_dict is None or empty for nodes that failed, so those nodes leave their catalog
        // entries untouched.
        py::object columns = results[i].attr("column_dict");
        if (columns.is_none() || py::len(columns) == 0) continue;
        py::dict entries;
        // The index is zero-based and follows the warehouse's order. Example: columns ID and TS
        // get indexes 0 and 1. If a name repeats, the later column replaces the earlier one under
        // that key.
        long j = 0;
        for (auto col : columns) {
            py::dict entry;
            entry["type"] = col["type"];
            entry["index"] = py::int_(j++);
            entry["name"] = col["name"];
            entry["comment"] = py::none();
            entries[col["name"]] = entry;
        }
        // If a node id repeats in the list, its later result replaces the earlier one.
        to_save[node_ids[i]] = entries;
    }
    bool any = false;
    for (auto item : to_save) any = any || py::len(item.second) > 0;
    // When there is nothing to write, the lock is never taken and catalog.json is not read.
    if (!any) return;
    // The whole read-modify-write of catalog.json holds the target directory's lock, and the
    // catalog is read afresh under it: concurrent updates of one project take turns, and each one
    // starts from what the one before it wrote.
    project::with_target_lock(proj, [&]() -> py::object {
        proj.attr("mount_catalog")("force_read"_a = true);
        write_columns(proj, to_save);
        proj.attr("save_catalog")();
        return py::none();
    });
}

}  // namespace

// Returns the pool's envelope: a success envelope with one DescribeOutput per id, or the compile's
// failure envelope.
py::dict describe_parallel(py::object proj, py::object node_ids, py::object update,
                           py::object defer) {
    py::list ids = pyx::to_list(node_ids);
    // Only the first matching node in manifest order is compiled, and a failed compile returns
    // before any node is described.
    if (pyx::truthy(defer)) {
        proj.attr("mount_manifest")();
        py::object to_compile = py::none();
        for (auto key : proj.attr("manifest")["nodes"]) {
            // A node whose name dbt would misread cannot be the one put on its command line.
            if (!ids.contains(key) && project::unselectable_reason(pyx::str(key)).empty()) {
                to_compile = py::reinterpret_borrow<py::object>(key);
                break;
            }
        }
        // Also reached when every unselected node is unselectable, even though the message names
        // only the all-selected case.
        if (to_compile.is_none())
            pyx::raise(PyExc_Exception, "All nodes selected, use dbt docs generate instead");
        py::list one;
        one.append(to_compile);
        auto outcome = project::compile_for_reading(proj, one, true, true);
        if (!outcome.succeeded()) return pool::failure_envelope(outcome);
    }
    // After any deferred compile, an empty id list returns an empty success envelope without
    // reading the manifest.
    if (py::len(ids) == 0) return pool::success_envelope(py::list());

    // Pre-flight: the manifest once, and one parse when a node has no relation name in it.
    proj.attr("mount_manifest")();
    for (auto id : ids) {
        // At most one forced parse, at the first miss; later ids are not checked again.
        if (proj.attr("get_relation_name")(id).is_none()) {
            proj.attr("mount_manifest")("force_run"_a = true, "force_read"_a = true);
            break;
        }
    }
    py::list items;
    // Each work item holds only the node id; proj is passed to pool::run separately.
    for (auto id : ids) items.append(py::make_tuple(id));
    py::list results =
        pool::run(proj, MODULE, "describe", items, pool::stays_in_process(proj, py::len(ids)));
    // The catalog is updated only when asked and only when there are results to pair with the ids.
    if (pyx::truthy(update) && py::len(results) > 0) update_catalog(proj, ids, results);
    return pool::success_envelope(results);
}

}  // namespace morvalink::cli::preview::describe

// Registers DescribeOutput with its column_dict field and exposes the functions; update and defer
// default to false for Python callers.
MORVALINK_MODULE(cli_preview_describe, m) {
    using namespace morvalink::cli::preview::describe;
    morvalink::cli::preview::pool::output_class(
        m, "DescribeOutput", {"column_dict"},
        "One node's description: error records, or its columns as name and type records.");
    m.def("column_query", &column_query, py::arg("dialect"), py::arg("relation_name"));
    m.def("get_columns_dialect", &get_columns_dialect, py::arg("proj"), py::arg("node_id"));
    m.def("process_describe_output", &process_describe_output, py::arg("proj"), py::arg("node_id"),
          py::arg("output"));
    m.def("describe", &describe, py::arg("proj"), py::arg("node_id"));
    m.def("describe_parallel", &describe_parallel, py::arg("proj"), py::arg("node_ids"),
          py::arg("update") = false, py::arg("defer") = false);
}
