// DBTProject: the model graph, node selection, relation names and compiled SQL of nodes.
#include "morvalink/cli/project_core.hpp"

namespace morvalink::cli::project {

static bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

static bool is_source_or_seed(const std::string& id) {
    return starts_with(id, "source.") || starts_with(id, "seed.");
}

// ---- model graph and node selection -------------------------------------------------------------

static void build_model_graph(py::object self, py::object include_sources, py::object rebuild) {
    // Returns at once when a graph is already cached and no rebuild is asked for, so
    // include_sources has no effect until rebuild is true.
    if (py::hasattr(self, "model_graph") && !pyx::truthy(rebuild)) return;
    self.attr("mount_manifest")();
    // parent_map maps each node id to the ids of its parents, so each edge runs from a child to
    // one of its parents.
    py::object parent_map = self.attr("manifest")["parent_map"];
    py::object graph = pyx::attr("networkx", "DiGraph")();
    py::object add_node = graph.attr("add_node"), add_edge = graph.attr("add_edge");
    for (auto item : parent_map.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        // Added even when the list of parents is empty, so a node with no parents still ends up in
        // the graph.
        add_node(kv[0]);
        for (auto parent : kv[1]) add_edge(kv[0], parent);
    }
    bool sources = pyx::truthy(include_sources);
    py::list dropped;
    for (auto node : graph.attr("nodes")) {
        std::string id = pyx::str(node);
        // The prefixes are matched as written, without a trailing dot for analysis and snapshot.
        // Sources and seeds stay only with include_sources; every other kind of node is dropped.
        bool kept = starts_with(id, "model.") || starts_with(id, "analysis") ||
                    starts_with(id, "snapshot") || (sources && is_source_or_seed(id));
        if (!kept) dropped.append(node);
    }
    // Each dropped node is bypassed: its dependents get edges to its parents.
    py::object reconnect = pyx::attr("morvalink.cli.utils.graphs", "remove_node_and_reconnect");
    // The dropped nodes are collected first and removed only after that loop, because removing
    // nodes while iterating graph.nodes would change the view being iterated.
    for (auto node : dropped) reconnect(graph, node);
    self.attr("model_graph") = graph;
}

static py::object get_ancestors_and_descendants(py::object self, py::object node_ids,
                                                py::object predecessor_depth,
                                                py::object successor_depth) {
    // Positional false, false means include_sources=false and rebuild=false, so a graph that is
    // already cached is reused as it is.
    self.attr("build_model_graph")(false, false);
    py::object add_parents = pyx::attr("morvalink.cli.utils.graphs", "add_parents");
    py::object graph = self.attr("model_graph");
    // One slot each: ancestors on the graph (edges run child to parent), then descendants on its
    // reverse, starting from the ancestors; sources and seeds are dropped from both.
    auto one = [](py::handle value) {
        py::list l;
        l.append(value);
        return l;
    };
    py::object ancestors =
        add_parents(graph, "cur_outs"_a = one(py::list()), "node_list"_a = node_ids,
                    "depth_increases"_a = one(predecessor_depth),
                    "exclude_sources"_a = one(py::bool_(true)))[py::int_(0)];
    return add_parents(graph.attr("reverse")(), "cur_outs"_a = one(ancestors),
                       "node_list"_a = node_ids, "depth_increases"_a = one(successor_depth),
                       "exclude_sources"_a = one(py::bool_(true)))[py::int_(0)];
}

static py::object get_node_list(py::object self, py::object node_ids, py::object predecessor_depth,
                                py::object successor_depth) {
    // An empty or None node_ids gives every node id in the loaded manifest, since a list built
    // from a mapping holds its keys. The manifest is read without mount_manifest, so it must
    // already be loaded.
    if (!pyx::truthy(node_ids)) return py::list(self.attr("manifest")["nodes"]);
    // A single id is returned unchanged, so both depths are ignored for one node and the graph is
    // never built.
    if (py::len(node_ids) == 1) return node_ids;
    return self.attr("get_ancestors_and_descendants")(node_ids, predecessor_depth, successor_depth);
}

// ---- relation names -----------------------------------------------------------------------------

static py::object get_relation_name(py::object self, py::object node_id) {
    self.attr("mount_manifest")();
    py::object manifest = self.attr("manifest");
    std::string id = pyx::str(node_id);
    // Source ids are looked up in the manifest's "sources" mapping; every other id is looked up in
    // "nodes".
    py::object table = manifest[starts_with(id, "source.") ? "sources" : "nodes"];
    py::object node = table.attr("get")(node_id);
    if (!pyx::truthy(node)) return py::none();
    py::object relation = node.attr("get")("relation_name");
    // The relation_name stored in the manifest wins; a name is built here only when it is absent.
    if (!relation.is_none()) return relation;
    py::object database = node.attr("get")("database"), schema = node.attr("get")("schema");
    py::object name = node.attr("get")("name"), alias = node.attr("get")("alias");
    if (database.is_none() || schema.is_none() || name.is_none()) return py::none();
    // An alias replaces the name. For example, database "analytics", schema "core" and alias
    // "orders" give analytics.core.orders, or `analytics`.`core`.`orders` for the backtick
    // dialects.
    std::string table_part = pyx::str(alias.is_none() ? name : alias);
    std::string dialect = pyx::str(self.attr("dialect"));
    if (dialect == "bigquery" || dialect == "databricks")
        return py::str("`" + pyx::str(database) + "`.`" + pyx::str(schema) + "`.`" + table_part +
                       "`");
    return py::str(pyx::str(database) + "." + pyx::str(schema) + "." + table_part);
}

// ---- compiled and run SQL -----------------------------------------------------------------------

static void add_file_not_found(py::object self, py::object errors, py::object node_id,
                               const std::string& msg) {
    py::object kind =
        pyx::attr("morvalink.cli.lib.errors", "MorvalinkErrorType").attr("FILE_NOT_FOUND");
    errors.attr("append")(pyx::attr("morvalink.cli.lib.errors", "MorvalinkCliError")(
        "node_id"_a = node_id, "type"_a = kind, "msg"_a = msg, "dialect"_a = self.attr("dialect")));
}

static py::object get_compiled_sql_path(py::object self, py::object node_id, py::object force_read,
                                        py::object errors, py::object get_run_sql) {
    // A fresh list is made on each call; a caller that wants the errors passes its own list, which
    // is appended to.
    if (errors.is_none()) errors = py::list();
    self.attr("mount_manifest")("force_read"_a = force_read);
    py::object manifest = self.attr("manifest");
    py::object node = manifest["nodes"].attr("get")(node_id);
    if (node.is_none()) {
        py::object disabled = manifest.attr("get")("disabled");
        if (!disabled.is_none()) {
            py::object versions = disabled.attr("get")(node_id);
            // A node that is missing from "nodes" falls back to its disabled entries, and the
            // first one is used.
            if (pyx::truthy(versions)) node = versions[py::int_(0)];
        }
    }
    std::string id = pyx::str(node_id);
    if (node.is_none()) {
        add_file_not_found(self, errors, node_id, "Node not found: " + node_name(id));
        return py::none();
    }
    // The package is the id's second dot-separated part: "model.pkg.orders" gives "pkg". With only
    // one dot, as in "x.y", the substr runs to the end and gives "y"; with no dot the package is
    // "".
    size_t first = id.find('.');
    size_t second = first == std::string::npos ? std::string::npos : id.find('.', first + 1);
    std::string package =
        first == std::string::npos ? "" : id.substr(first + 1, second - first - 1);
    py::object folder = self.attr(pyx::truthy(get_run_sql) ? "run_sql_path" : "compiled_sql_path");
    // For example, compiled_sql_path/pkg/models/orders.sql, or the same under run_sql_path when
    // get_run_sql is set.
    return path_join()(folder, package, node["original_file_path"]);
}

static py::object get_compiled_sql(py::object self, py::object node_id, py::object force_read,
                                   py::object errors, py::object get_run_sql, py::object defer) {
    if (errors.is_none()) errors = py::list();
    py::object path = self.attr("get_compiled_sql_path")(node_id, force_read, errors, get_run_sql);
    if (path.is_none()) return py::none();
    bool run_sql = pyx::truthy(get_run_sql);
    try {
        // With defer, the SQL is regenerated even when the file exists. For run SQL,
        // generate_run_sql_files is called with no node ids, so it runs dbt once for every node in
        // the manifest.
        if (!path_exists(path) || pyx::truthy(defer)) {
            if (run_sql) {
                self.attr("generate_run_sql_files")();
            } else {
                py::list one;
                one.append(node_id);
                // The manifest is reloaded only in the defer case, the only case where a compile
                // is forced over an existing file.
                self.attr("dbt_compile")(one, "write_json"_a = true, "dbt_cache"_a = false,
                                         "update_manifest"_a = defer, "defer"_a = defer);
            }
        }
        return pyx::read_text(path);
    } catch (py::error_already_set& e) {
        // Only FileNotFoundError is absorbed. It is then recorded in errors and None is returned;
        // any other error reaches the caller.
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    add_file_not_found(self, errors, node_id,
                       std::string(run_sql ? "Run" : "Compiled") + " SQL not found for " +
                           node_name(pyx::str(node_id)));
    return py::none();
}

void add_node_methods(py::module_&, py::object cls) {
    // Every method is registered on the class passed in, replacing any existing method of the same
    // name; the defaults given here are what Python callers get when they leave arguments out.
    def_method(cls, "build_model_graph", &build_model_graph, py::arg("include_sources") = false,
               py::arg("rebuild") = false);
    def_method(cls, "get_ancestors_and_descendants", &get_ancestors_and_descendants,
               py::arg("node_ids"), py::arg("predecessor_depth"), py::arg("successor_depth"));
    def_method(cls, "get_relation_name", &get_relation_name, py::arg("node_id"));
    def_method(cls, "get_node_list", &get_node_list, py::arg("node_ids"),
               py::arg("predecessor_depth"), py::arg("successor_depth"));
    def_method(cls, "get_compiled_sql_path", &get_compiled_sql_path, py::arg("node_id"),
               py::arg("force_read") = false, py::arg("errors") = py::none(),
               py::arg("get_run_sql") = false);
    def_method(cls, "get_compiled_sql", &get_compiled_sql, py::arg("node_id"),
               py::arg("force_read") = false, py::arg("errors") = py::none(),
               py::arg("get_run_sql") = false, py::arg("defer") = false);
}

}  // namespace morvalink::cli::project
