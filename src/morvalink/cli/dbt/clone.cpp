// Warehouse clones: production tables (or a whole Snowflake schema) cloned into a clone schema,
// run SQL generated against it, and the run cost of selected models.
#include <string>

#include "morvalink/cli/dbt/errors.hpp"
#include "morvalink/cli/dbt/macros.hpp"
#include "morvalink/cli/preview/validate.hpp"
#include "morvalink/cli/project.hpp"

namespace py = pybind11;

namespace morvalink::cli::dbt::clone {

namespace {

// Qualified name under which `pyx::make_callable` registers `create_clone` and
// `generate_cloned_run_sql_files`.
const char* MODULE = "morvalink.cli.dbt.clone";

// True only for a name that starts with a letter or underscore and goes on with letters, digits or
// underscores. For example "orders_2024" passes, while "2024_orders" and "my-table" fail and so
// get quoted. The cast to unsigned char keeps negative `char` values out of `isalpha` and
// `isdigit`.
bool plain_identifier(const std::string& name) {
    if (name.empty()) return false;
    auto head = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; };
    if (!head(name[0])) return false;
    for (char c : name)
        if (!head(c) && !std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

// One name part as the dialect reads it: backticks on BigQuery (always) and Databricks, a plain
// identifier unchanged elsewhere and anything else in double quotes. A part that no quoting can
// hold (empty, a line break, a NUL, a backtick or backslash on BigQuery) is refused.
std::string quote_identifier(const std::string& dialect, const std::string& name) {
    // The length 3 puts the NUL into the set. A set built from the plain literal would stop at the
    // NUL, and only line breaks would be checked.
    if (name.empty() || name.find_first_of(std::string("\n\r\0", 3)) != std::string::npos)
        pyx::raise(PyExc_ValueError, "Not a usable identifier: '" + name + "'");
    // BigQuery always gets backticks, even for a plain name. Nothing inside them is doubled, so a
    // backtick or backslash is refused rather than escaped.
    if (dialect == "bigquery") {
        if (name.find_first_of("`\\") != std::string::npos)
            pyx::raise(PyExc_ValueError, "Not a usable identifier: '" + name + "'");
        return "`" + name + "`";
    }
    if (plain_identifier(name)) return name;
    // A quote character inside the name is doubled. On postgres, `my"col` becomes `"my""col"`. On
    // Databricks, `a b` becomes `` `a b` ``.
    char q = dialect == "databricks" ? '`' : '"';
    std::string out(1, q);
    for (char c : name) {
        out += c;
        if (c == q) out += q;
    }
    return out + q;
}

namespace {

// The dialect's `value` text, such as "snowflake", which `quote_identifier` compares against.
std::string dialect_of(py::handle proj) {
    return pyx::str(proj.attr("dialect").attr("value"));
}

// Joins the quoted parts with dots. On postgres, {"my-db", "analytics", "orders"} gives
// "my-db".analytics.orders. An empty part raises through `quote_identifier`, and an empty list
// gives an empty string.
std::string qualified(const std::string& dialect, std::initializer_list<std::string> parts) {
    std::string out;
    for (auto& p : parts) {
        if (!out.empty()) out += ".";
        out += quote_identifier(dialect, p);
    }
    return out;
}

// Builds one entry per selected node, then a Jinja body. The body is run once as the
// production_clone macro, and the views are built afterwards with dbt run.
project::DbtOutcome create_clone_body(py::object proj, py::object prod_db, py::object prod_schema,
                                      py::object clone_schema, py::object node_ids,
                                      py::object successor_depth, py::object predecessor_depth,
                                      py::object dry_run) {
    // These two calls come before the manifest's nodes and `proj.db` are read below.
    proj.attr("mount_manifest")();
    proj.attr("get_db")();
    std::string dialect = dialect_of(proj);
    py::object nodes = proj.attr("manifest")["nodes"];
    // `get_node_list` takes the predecessor depth before the successor depth, the reverse of this
    // function's parameter order.
    py::list node_list =
        pyx::to_list(proj.attr("get_node_list")(node_ids, predecessor_depth, successor_depth));
    py::list entries;
    // A selected id missing from the manifest raises KeyError before any SQL is generated or run.
    for (auto id : node_list) {
        if (!nodes.contains(id))
            pyx::raise(PyExc_KeyError, "Node not in the manifest's nodes: " + pyx::str(id));
        py::object node = nodes[id];
        std::string name = pyx::str(node["name"]);
        py::dict entry;
        entry["node_id"] = id;
        // The source uses `prod_db` and `prod_schema`, and the clone uses the node's own database
        // with `clone_schema`. With prod/core, node database dev, schema ci_42 and name orders on
        // snowflake, this gives prod.core.orders and dev.ci_42.orders.
        entry["fqtn_original"] =
            qualified(dialect, {pyx::str(prod_db), pyx::str(prod_schema), name});
        entry["fqtn_clone"] =
            qualified(dialect, {pyx::str(node["database"]), pyx::str(clone_schema), name});
        entry["type"] = node["config"]["materialized"];
        entry["enabled"] = node["config"]["enabled"];
        entries.append(entry);
    }
    // Quoted once here, then used both by CREATE SCHEMA and by Snowflake's schema clone.
    std::string schema_q = quote_identifier(dialect, pyx::str(clone_schema));
    // The two set blocks capture the statements as the text of `schemas_stmt` and `clone_stmt`,
    // which are only logged or run further down.
    std::string body = "USE DATABASE " + quote_identifier(dialect, pyx::str(proj.attr("db"))) +
                       "\n{% set schemas_stmt %}\nCREATE SCHEMA IF NOT EXISTS " + schema_q +
                       "\n{% endset %}\n{% set clone_stmt %}\n";
    // Snowflake clones the whole production schema in one statement, views and disabled models
    // included. Other dialects clone table by table from the entries.
    if (dialect == "snowflake") {
        body += "CREATE OR REPLACE SCHEMA " + schema_q + " CLONE " +
                qualified(dialect, {pyx::str(prod_db), pyx::str(prod_schema)}) + ";\n";
    } else {
        for (auto e : entries) {
            // Views and disabled nodes get no CLONE statement. The views are built by dbt run
            // after the macro.
            if (pyx::str(e["type"]) == "view" || !pyx::truthy(e["enabled"])) continue;
            body += "CREATE OR REPLACE TABLE " + pyx::str(e["fqtn_clone"]) + " CLONE " +
                    pyx::str(e["fqtn_original"]) + ";\n";
        }
    }
    body += "{% endset %}\n";
    // A dry run passes both statements to dbt's log instead of `run_query`.
    bool dry = pyx::truthy(dry_run);
    body += dry ? "{% do log(schemas_stmt, info=true) %}\n{% do log(clone_stmt, info=true) %}\n"
                : "{% do run_query(schemas_stmt) %}\n{% do run_query(clone_stmt) %}\n";
    // The body fills `BASIC_MACRO_TEMPLATE` and goes through run-operation. Element 0 of the tuple
    // is dbt's output text.
    py::tuple macro =
        generate_and_execute_macro(proj, py::str("production_clone"), py::str("production_clone"),
                                   py::str(BASIC_MACRO_TEMPLATE), py::str(body));
    py::object output = macro[0];
    // When a dbt error banner shows in the output, that output is returned with empty stderr and
    // success false, and no views are built.
    if (errors::has_dbt_error(output)) return {output, py::str(""), py::bool_(false)};
    py::list views;
    for (auto e : entries)
        if (pyx::str(e["type"]) == "view") views.append(e["node_id"]);
    // A dry run changes nothing in the warehouse: the views are not built either.
    if (py::len(views) == 0 || dry) return {output, py::str(""), py::bool_(true)};
    py::list command;
    command.append("run");
    command.append("-s");
    // Each view's node id becomes its node name in the `-s` selection of dbt run.
    for (auto v : views) command.append(project::node_name(pyx::str(v)));
    // Success and stderr come from the view run. Stdout becomes the run's output, a blank line,
    // then the clone macro's output.
    auto run = project::DbtOutcome::of(proj.attr("run_dbt_command")(command));
    run.stdout_text = py::str(run.stdout_text) + py::str("\n\n") + py::str(output);
    return run;
}

}  // namespace

// `clone_schema` is accepted for symmetry with the other two; the run SQL names the schema.
py::list get_run_costs(py::object proj, py::object node_ids, py::object successor_depth,
                       py::object predecessor_depth, py::object /*clone_schema*/) {
    // Compiles each node's run SQL, checks all of them with `get_validation_parallel`, and returns
    // the envelope's "stdout" entry.
    py::list node_list =
        pyx::to_list(proj.attr("get_node_list")(node_ids, predecessor_depth, successor_depth));
    py::list sqls;
    for (auto id : node_list)
        sqls.append(proj.attr("get_compiled_sql")(id, "get_run_sql"_a = true));
    py::dict envelope = preview::validate::get_validation_parallel(proj, node_list, sqls);
    return envelope["stdout"];
}

}  // namespace morvalink::cli::dbt::clone

MORVALINK_MODULE(cli_dbt_clone, m) {
    using namespace morvalink::cli::dbt::clone;
    using pyx::Param;
    py::object none = py::none();
    // The decorator built from the parameter name "clone_schema". `generate_cloned_run_sql_files`
    // is wrapped by another one built the same way.
    py::object wrap = morvalink::cli::project::set_schema_temporarily(py::str("clone_schema"));
    // The lambda indexes `kw` for every parameter, so each must reach it by keyword. The defaults
    // are None for `node_ids`, 0 for both depths and False for `dry_run`.
    py::object create = pyx::make_callable(
        MODULE, "create_clone",
        {{"proj"},
         {"prod_db"},
         {"prod_schema"},
         {"clone_schema"},
         {"node_ids", py::object(), none},
         {"successor_depth", py::object(), py::int_(0)},
         {"predecessor_depth", py::object(), py::int_(0)},
         {"dry_run", py::object(), py::bool_(false)}},
        [](py::args, py::kwargs kw) -> py::object {
            return create_clone_body(kw["proj"], kw["prod_db"], kw["prod_schema"],
                                     kw["clone_schema"], kw["node_ids"], kw["successor_depth"],
                                     kw["predecessor_depth"], kw["dry_run"])
                .to_python();
        },
        "Clones production tables (on Snowflake the schema) into the clone schema; views are "
        "built there with dbt run.");
    m.attr("create_clone") = wrap(create);
    py::object generate = pyx::make_callable(
        MODULE, "generate_cloned_run_sql_files",
        {{"proj"}, {"clone_schema"}, {"node_ids", py::object(), none}},
        [](py::args, py::kwargs kw) -> py::object {
            // Only `node_ids` is passed on; `clone_schema` is read by the wrapper alone.
            return kw["proj"].attr("generate_run_sql_files")(kw["node_ids"]);
        },
        "Run SQL files of the selected nodes, generated with the clone schema as the target's.");
    m.attr("generate_cloned_run_sql_files") =
        morvalink::cli::project::set_schema_temporarily(py::str("clone_schema"))(generate);
    // Plain bindings with no schema wrapper. The `clone_schema` of `get_run_costs` defaults to
    // None and is ignored.
    m.def("quote_identifier", &quote_identifier, py::arg("dialect"), py::arg("name"));
    m.def("get_run_costs", &get_run_costs, py::arg("proj"), py::arg("node_ids") = py::none(),
          py::arg("successor_depth") = 0, py::arg("predecessor_depth") = 0,
          py::arg("clone_schema") = py::none());
}
