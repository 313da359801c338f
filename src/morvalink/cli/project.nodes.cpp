// DBTProject: the model graph, node selection, relation names and compiled SQL of nodes.
#include "morvalink/cli/lib/errors.hpp"
#include "morvalink/cli/project.parts.hpp"
#include "morvalink/cli/utils/graphs.hpp"
#include "pyx/lib.hpp"

namespace morvalink::cli::project {

namespace {

bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

bool is_source_or_seed(const std::string& id) {
    return starts_with(id, "source.") || starts_with(id, "seed.");
}

// ---- model graph and node selection -------------------------------------------------------------

void build_model_graph(py::object self, py::object include_sources, py::object rebuild) {
    if (py::hasattr(self, "model_graph") && !pyx::truthy(rebuild)) return;
    self.attr("mount_manifest")();
    py::object parent_map = artifact_section(self, "manifest", "parent_map");
    py::object graph = pyx::attr("networkx", "DiGraph")();
    py::object add_node = graph.attr("add_node"), add_edge = graph.attr("add_edge");
    for (auto item : parent_map.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        if (!PyList_Check(kv[1].ptr()))
            pyx::raise(PyExc_ValueError, pyx::str(self.attr("manifest_path")) +
                                             " is not a dbt manifest file: its \"parent_map\" "
                                             "entry for " +
                                             pyx::str(kv[0]) + " is not an array");
        add_node(kv[0]);
        for (auto parent : kv[1]) add_edge(kv[0], parent);
    }
    bool sources = pyx::truthy(include_sources);
    py::list dropped;
    for (auto node : graph.attr("nodes")) {
        std::string id = pyx::str(node);
        bool kept = starts_with(id, "model.") || starts_with(id, "analysis") ||
                    starts_with(id, "snapshot") || (sources && is_source_or_seed(id));
        if (!kept) dropped.append(node);
    }
    // Each dropped node is bypassed: its dependents get edges to its parents.
    for (auto node : dropped)
        utils::graphs::remove_node_and_reconnect(graph, py::reinterpret_borrow<py::object>(node));
    self.attr("model_graph") = graph;
}

py::object get_ancestors_and_descendants(py::object self, py::object node_ids,
                                         py::object predecessor_depth, py::object successor_depth) {
    self.attr("build_model_graph")(false, false);
    using utils::graphs::add_parents;
    py::object graph = self.attr("model_graph");
    // One slot each: ancestors on the graph (edges run child to parent), then descendants on its
    // reverse, starting from the ancestors; sources and seeds are dropped from both.
    auto one = [](py::handle value) {
        py::list l;
        l.append(value);
        return l;
    };
    py::object ancestors = add_parents(graph, one(py::list()), node_ids, one(predecessor_depth),
                                       one(py::bool_(true)))[py::int_(0)];
    return add_parents(graph.attr("reverse")(), one(ancestors), node_ids, one(successor_depth),
                       one(py::bool_(true)))[py::int_(0)];
}

py::object get_node_list(py::object self, py::object node_ids, py::object predecessor_depth,
                         py::object successor_depth) {
    if (!pyx::truthy(node_ids)) return py::list(artifact_section(self, "manifest", "nodes"));
    if (py::len(node_ids) == 1) return node_ids;
    return self.attr("get_ancestors_and_descendants")(node_ids, predecessor_depth, successor_depth);
}

// ---- relation names -----------------------------------------------------------------------------

py::object get_relation_name(py::object self, py::object node_id) {
    self.attr("mount_manifest")();
    std::string id = pyx::str(node_id);
    py::object table =
        artifact_section(self, "manifest", starts_with(id, "source.") ? "sources" : "nodes");
    py::object node = table.attr("get")(node_id);
    if (!pyx::truthy(node) || !is_mapping(node)) return py::none();
    py::object relation = node.attr("get")("relation_name");
    if (!relation.is_none()) return relation;
    py::object database = node.attr("get")("database"), schema = node.attr("get")("schema");
    py::object name = node.attr("get")("name"), alias = node.attr("get")("alias");
    if (database.is_none() || schema.is_none() || name.is_none()) return py::none();
    std::string table_part = pyx::str(alias.is_none() ? name : alias);
    std::string dialect = pyx::str(self.attr("dialect"));
    if (dialect == "bigquery" || dialect == "databricks")
        return py::str("`" + pyx::str(database) + "`.`" + pyx::str(schema) + "`.`" + table_part +
                       "`");
    return py::str(pyx::str(database) + "." + pyx::str(schema) + "." + table_part);
}

}  // namespace

// ---- compiled and run SQL -----------------------------------------------------------------------

namespace errors = morvalink::cli::lib::errors;
using errors::Kind;

namespace {

void add_record(py::handle self, py::object errors, py::handle node_id, Kind kind,
                const std::string& msg) {
    errors.attr("append")(errors::node_error(node_id, kind, msg, self.attr("dialect")));
}

// Why the SQL file of a node, at `folder`/`package`/`original_file_path`, may not be read, or ""
// when it may: the path from the manifest must stay inside the project (relative, never climbing
// out), the package must be one plain folder name, and the resolved file (links followed) must lie
// inside `folder`.
std::string unsafe_sql_path(py::handle folder, const std::string& package,
                            py::handle original_file_path, py::handle joined) {
    if (!PyUnicode_Check(original_file_path.ptr()) || py::len(original_file_path) == 0)
        return "the manifest gives it no original_file_path";
    py::object os_path = pyx::imp("os.path");
    std::string relative = pyx::str(original_file_path);
    std::string normal = pyx::str(os_path.attr("normpath")(original_file_path));
    if (pyx::truthy(os_path.attr("isabs")(original_file_path)) || normal == ".." ||
        normal.rfind("../", 0) == 0)
        return "its path from the manifest, '" + relative + "', leaves the project";
    if (package.empty() || package == "." || package == ".." ||
        package.find('/') != std::string::npos || package.find('\0') != std::string::npos)
        return "its package name '" + package + "' is not a folder name";
    py::object real_folder = pyx::lib::realpath()(folder);
    py::object real = pyx::lib::realpath()(joined);
    py::object common = os_path.attr("commonpath")(py::make_tuple(real_folder, real));
    if (!common.equal(real_folder) || real.equal(real_folder))
        return "its path from the manifest, '" + relative + "', resolves outside " +
               pyx::str(folder);
    return "";
}

// The path of a node's SQL file in the loaded manifest, or None with the node's record.
py::object sql_path_of(py::handle self, py::handle node_id, py::object errors, bool run_sql) {
    py::object node = artifact_section(self, "manifest", "nodes").attr("get")(node_id);
    if (node.is_none()) {
        py::object disabled = artifact_section(self, "manifest", "disabled", true);
        if (!disabled.is_none()) {
            py::object versions = disabled.attr("get")(node_id);
            if (pyx::truthy(versions) && PyList_Check(versions.ptr())) node = versions[py::int_(0)];
        }
    }
    std::string id = pyx::str(node_id);
    if (node.is_none()) {
        add_record(self, errors, node_id, Kind::FILE_NOT_FOUND,
                   "Node not found: " + id_last_part(id));
        return py::none();
    }
    size_t first = id.find('.');
    size_t second = first == std::string::npos ? std::string::npos : id.find('.', first + 1);
    std::string package =
        first == std::string::npos ? "" : id.substr(first + 1, second - first - 1);
    py::object folder = self.attr(run_sql ? "run_sql_path" : "compiled_sql_path");
    py::object original = is_mapping(node) ? node.attr("get")("original_file_path") : py::none();
    py::object path = PyUnicode_Check(original.ptr())
                          ? pyx::lib::path_join()(folder, package, original)
                          : py::none();
    // A path from the manifest never makes us read (or compile into) a file outside the project.
    std::string unsafe = unsafe_sql_path(folder, package, original, path);
    if (!unsafe.empty()) {
        add_record(self, errors, node_id, Kind::MISCELLANEOUS_ERROR,
                   "Refusing to read the SQL of " + node_name(id) + ": " + unsafe);
        return py::none();
    }
    return path;
}

py::object get_compiled_sql_path(py::object self, py::object node_id, py::object force_read,
                                 py::object errors, py::object get_run_sql) {
    if (errors.is_none()) errors = py::list();
    self.attr("mount_manifest")("force_read"_a = force_read);
    return sql_path_of(self, node_id, errors, pyx::truthy(get_run_sql));
}

std::string sql_kind(bool run_sql) {
    return run_sql ? "Run" : "Compiled";
}

// The text of the node's SQL file at `path`, read as UTF-8; None with the node's record when the
// file is missing, cannot be read (a folder, as a data test's path is, or a file the process may
// not read) or is not UTF-8 text: one such node does not stop the caller's other nodes.
py::object read_node_file(py::handle self, py::handle node_id, py::handle path, py::object errors,
                          bool run_sql) {
    Kind kind = Kind::MISCELLANEOUS_ERROR;
    std::string why;  // after the name: what keeps the text from being read
    try {
        return pyx::read_text(path);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError))
            kind = Kind::FILE_NOT_FOUND;
        else if (e.matches(PyExc_UnicodeDecodeError))
            why = " is not UTF-8 text: " + pyx::str(e.value());
        else if (e.matches(PyExc_OSError))
            why = " cannot be read: " + pyx::str(e.value());
        else
            throw;
    }
    const std::string id = pyx::str(node_id);
    add_record(self, errors, node_id, kind,
               kind == Kind::FILE_NOT_FOUND
                   ? sql_kind(run_sql) + " SQL not found for " + id_last_part(id)
                   : sql_kind(run_sql) + " SQL of " + node_name(id) + why);
    return py::none();
}

// The record of a node whose compiled file is missing and that was not compiled, since dbt would
// misread its name (`reason`, as unselectable_reason gives it).
void add_not_compiled(py::handle self, py::object errors, py::handle node_id,
                      const std::string& reason) {
    add_record(self, errors, node_id, Kind::FILE_NOT_FOUND,
               "Compiled SQL not found for " + id_last_part(pyx::str(node_id)) +
                   "; it was not compiled: " + reason);
}

py::object get_compiled_sql(py::object self, py::object node_id, py::object force_read,
                            py::object errors, py::object get_run_sql, py::object defer) {
    if (errors.is_none()) errors = py::list();
    const bool run_sql = pyx::truthy(get_run_sql);
    py::object path = self.attr("get_compiled_sql_path")(node_id, force_read, errors, get_run_sql);
    if (path.is_none()) return py::none();
    try {
        // The compile and the read that follows it: no other dbt run of ours writes in between.
        return with_target_lock(self, [&]() -> py::object {
            const bool absent = !pyx::lib::exists(path);
            const std::string reason = absent ? unselectable_reason(pyx::str(node_id)) : "";
            if (!run_sql && !reason.empty()) {
                // A name that dbt would misread is never put on its command line.
                add_not_compiled(self, errors, node_id, reason);
                return py::none();
            }
            if (absent || pyx::truthy(defer)) {
                if (run_sql) {
                    self.attr("generate_run_sql_files")();
                } else {
                    py::list one;
                    one.append(node_id);
                    const bool deferred = pyx::truthy(defer);
                    compile_for_reading(self, one, deferred, deferred);
                }
            }
            return read_node_file(self, node_id, path, errors, run_sql);
        });
    } catch (py::error_already_set& e) {
        // A file that went missing on the way, as one that was never there.
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    add_record(self, errors, node_id, Kind::FILE_NOT_FOUND,
               sql_kind(run_sql) + " SQL not found for " + id_last_part(pyx::str(node_id)));
    return py::none();
}

}  // namespace

std::vector<CompiledSql> read_compiled_sql(py::handle self, py::handle node_ids,
                                           bool update_manifest) {
    std::vector<CompiledSql> out;
    self.attr("mount_manifest")();
    // The compile and the reads after it hold the lock once for the whole batch: no other dbt run
    // of ours rewrites the files in between.
    with_target_lock(self, [&]() -> py::object {
        std::vector<py::object> paths;
        std::vector<std::string> refused;  // why a node is never put on dbt's command line
        py::list missing;
        for (py::handle id : node_ids) {
            CompiledSql node{py::reinterpret_borrow<py::object>(id), py::none(), py::list()};
            py::object path = sql_path_of(self, id, node.errors, false);
            const bool absent = !path.is_none() && !pyx::lib::exists(path);
            // A name that dbt would misread is never put on its command line.
            std::string reason = absent ? unselectable_reason(pyx::str(id)) : "";
            if (absent && reason.empty()) missing.append(id);
            out.push_back(node);
            paths.push_back(path);
            refused.push_back(reason);
        }
        if (!missing.empty()) compile_for_reading(self, missing, update_manifest, false);
        for (size_t i = 0; i < out.size(); ++i) {
            CompiledSql& node = out[i];
            if (paths[i].is_none()) continue;  // its record says why
            if (!refused[i].empty())
                add_not_compiled(self, node.errors, node.node_id, refused[i]);
            else
                node.sql = read_node_file(self, node.node_id, paths[i], node.errors, false);
        }
        return py::none();
    });
    return out;
}

void add_node_methods(py::module_&, py::object cls) {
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
