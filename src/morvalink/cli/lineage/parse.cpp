// Lineage preparation: model selection by depth, table lineage, the project's name lookups and
// column schema, and each selected model's compiled SQL rewritten, parsed, qualified and
// optimized, with per-model error records.
#include "morvalink/cli/lineage/parse.hpp"

#include <string>
#include <utility>
#include <vector>

#include "morvalink/cli/lib/errors.hpp"
#include "morvalink/cli/lineage/parse.sql.hpp"
#include "morvalink/cli/project.hpp"
#include "morvalink/cli/utils/graphs.hpp"
#include "pyx/pyx.hpp"

namespace py = pybind11;

namespace morvalink::cli::lineage::parse {

namespace errors = morvalink::cli::lib::errors;

namespace {

const char* const SUPPORTED_RESOURCE_TYPES[] = {"source", "seed", "model", "analysis", "snapshot"};

bool supported_type(py::handle type) {
    const std::string text = pyx::str(type);
    for (const char* supported : SUPPORTED_RESOURCE_TYPES)
        if (text == supported) return true;
    return false;
}

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::list list_of(std::initializer_list<py::object> items) {
    py::list out;
    for (const auto& item : items) out.append(item);
    return out;
}

// node_link_data with its default keys ("links" for the edges), without the warning newer
// networkx versions give when the edge key is left to its default.
py::object node_link_data(py::handle graph) {
    py::object fn = pyx::attr("networkx", "node_link_data");
    py::object params = pyx::attr("inspect", "signature")(fn).attr("parameters");
    if (contains(params, py::str("edges"))) return fn(graph, "edges"_a = "links");
    return fn(graph);
}

// ---- selection -----------------------------------------------------------------------------

// The subgraph of `graph` induced by `nodes`, a read-only view as the graph's own `subgraph`
// gives, whose nodes and edges come out in the graph's order. (The library's view walks a set of
// the nodes when they are fewer than half the graph's, and a set of strings changes its order
// with the interpreter's hash seed.)
py::object ordered_subgraph(py::handle graph, py::handle nodes) {
    py::object keep = py::reinterpret_steal<py::object>(PyFrozenSet_New(nodes.ptr()));
    if (!keep) throw py::error_already_set();
    return pyx::attr("networkx", "subgraph_view")(graph,
                                                  "filter_node"_a = keep.attr("__contains__"));
}

py::object get_node_list(py::object node_ids, py::object table_dag_adj) {
    if (node_ids.is_none()) return py::none();
    py::list out;
    for (py::handle id : node_ids) {
        if (contains(table_dag_adj, id)) out.append(id);
    }
    return out;
}

py::tuple filter_model_graph(py::object table_dag_adj, py::object node_ids,
                             long adj_predecessor_depth, long adj_successor_depth) {
    py::object node_id_list = get_node_list(node_ids, table_dag_adj);
    if (node_id_list.is_none()) {
        py::object nodes = table_dag_adj.attr("nodes");
        return py::make_tuple(table_dag_adj, table_dag_adj, py::list(nodes), py::list(nodes),
                              py::list(nodes));
    }
    py::object table_dag_reversed = table_dag_adj.attr("reverse")();
    using utils::graphs::add_parents;
    py::object t = py::bool_(true), f = py::bool_(false);
    // Upstream: the selection without sources and seeds, and with one more level of parents.
    py::list outs =
        add_parents(table_dag_adj, list_of({py::list(), py::list()}), node_id_list,
                    list_of({py::int_(adj_predecessor_depth), py::int_(adj_predecessor_depth + 1)}),
                    list_of({t, f}));
    // Downstream, into the same two lists.
    outs = add_parents(table_dag_reversed, outs, node_id_list,
                       list_of({py::int_(adj_successor_depth), py::int_(adj_successor_depth)}),
                       list_of({t, f}));
    py::object full_node_list = outs[0];
    py::object full_node_list_with_parents = outs[1];
    py::list children = add_parents(table_dag_adj, list_of({py::list()}), full_node_list,
                                    list_of({py::int_(1)}), list_of({f}));
    py::object table_dag = ordered_subgraph(table_dag_adj, full_node_list);
    py::object table_dag_with_parents =
        ordered_subgraph(table_dag_adj, full_node_list_with_parents);
    return py::make_tuple(table_dag, table_dag_with_parents, full_node_list,
                          full_node_list_with_parents, children[0]);
}

}  // namespace

py::list unknown_node_records(py::handle proj, py::handle node_ids) {
    py::list out;
    if (node_ids.is_none()) return out;
    py::object graph = proj.attr("model_graph");
    py::object manifest = proj.attr("manifest");
    py::object nodes = project::artifact_section(proj, "manifest", "nodes");
    py::set seen;
    auto in_manifest = [&](py::handle id) {
        // Any section of nodes (sources, exposures, macros, disabled nodes, ...) knows its ids.
        if (!project::is_mapping(manifest)) return false;
        for (auto section : manifest.attr("items")()) {
            py::object value = section[py::int_(1)];
            if (pyx::str(section[py::int_(0)]) != "metadata" && project::is_mapping(value) &&
                contains(value, id))
                return true;
        }
        return false;
    };
    for (py::handle id : node_ids) {
        if (contains(graph, id) || seen.contains(id)) continue;
        seen.add(id);
        std::string text = pyx::str(id);
        py::object record = nodes.attr("get")(id);
        py::object type =
            project::is_mapping(record) ? record.attr("get")("resource_type") : py::none();
        if (PyUnicode_Check(type.ptr()) && !supported_type(type)) {
            // A node of the project that the lineage does not cover (a data test, ...).
            py::object name = record.attr("get")("name");
            out.append(errors::node_error(
                id, errors::Kind::MISCELLANEOUS_ERROR,
                "No lineage for " +
                    (PyUnicode_Check(name.ptr()) ? pyx::str(name) : project::node_name(text)) +
                    ": it is a " + pyx::str(type) +
                    ", not a model, analysis, snapshot, seed or source",
                proj.attr("dialect")));
        } else if (!in_manifest(id)) {
            out.append(errors::node_error(id, errors::Kind::FILE_NOT_FOUND,
                                          "Node not found: " + project::id_last_part(text),
                                          proj.attr("dialect")));
        }
    }
    return out;
}

py::tuple get_table_lineage_only(py::object proj, py::object node_ids, long predecessor_depth,
                                 long successor_depth) {
    proj.attr("build_model_graph")("include_sources"_a = true);
    py::tuple selection =
        filter_model_graph(proj.attr("model_graph"), node_ids, predecessor_depth, successor_depth);
    py::object nodes = project::artifact_section(proj, "manifest", "nodes");
    py::dict paths;
    for (py::handle id : selection[3]) {
        py::object record = nodes.attr("get")(id);
        paths[id] = record.is_none() ? py::none() : record.attr("get")("original_file_path");
    }
    py::object col_graph_out = node_link_data(pyx::attr("networkx", "DiGraph")());
    py::object table_graph_out = node_link_data(selection[1].attr("reverse")());
    // The error records: only those of requested ids that the model graph does not hold.
    return py::make_tuple(col_graph_out, table_graph_out, unknown_node_records(proj, node_ids),
                          paths);
}

namespace {

// ---- the project's lookups -----------------------------------------------------------------

// One manifest record that takes part in the lookups: its id, record and relation name.
struct Entry {
    py::object id;
    py::object record;
    py::object relation_name;
};

// The value under `key` of one record of an artifact's section; an artifact whose record is not
// an object or lacks the key is named in the error, with what is missing.
py::object record_field(py::handle proj, const char* artifact, py::handle id, py::handle record,
                        const char* key) {
    if (project::is_mapping(record)) {
        py::object value = record.attr("get")(key);
        if (!value.is_none()) return value;
    }
    py::object path = py::getattr(proj, (std::string(artifact) + "_path").c_str(),
                                  py::str(std::string(artifact) + ".json"));
    pyx::raise(PyExc_ValueError, pyx::str(path) + " is not a dbt " + artifact +
                                     " file: its entry " + pyx::str(id) + " has no \"" + key +
                                     "\"");
}

// The manifest's nodes and then its sources (as one mapping made of both, nodes first), with
// a supported resource type and a relation name.
std::vector<Entry> lookup_entries(py::handle proj) {
    py::dict nodes = project::artifact_section(proj, "manifest", "nodes");
    py::dict sources = project::artifact_section(proj, "manifest", "sources");
    py::set supported;
    for (const char* type : SUPPORTED_RESOURCE_TYPES) supported.add(py::str(type));
    std::vector<Entry> out;
    py::object get_relation_name = proj.attr("get_relation_name");
    auto visit = [&](py::handle id, py::handle record) {
        if (!supported.contains(record_field(proj, "manifest", id, record, "resource_type")))
            return;
        record_field(proj, "manifest", id, record, "unique_id");
        py::object relation_name = get_relation_name(id);
        if (relation_name.is_none()) return;
        out.push_back({py::reinterpret_borrow<py::object>(id),
                       py::reinterpret_borrow<py::object>(record), relation_name});
    };
    for (auto item : nodes) {
        // An id found in both takes the sources' record at the nodes' position.
        py::object record = sources.contains(item.first)
                                ? py::object(sources[item.first])
                                : py::reinterpret_borrow<py::object>(item.second);
        visit(item.first, record);
    }
    for (auto item : sources) {
        if (!nodes.contains(item.first)) visit(item.first, item.second);
    }
    return out;
}

// Reads the compiled SQL of the selected entries into `compiled_sql` (relation name -> text or
// None), in manifest order, through the project's reader (models whose compiled file is missing
// compiled together first); a model without SQL gets its records here.
void read_compiled_sql(py::handle proj, const std::vector<const Entry*>& selected,
                       py::dict compiled_sql, py::list errors) {
    py::list ids;
    for (const Entry* e : selected) ids.append(e->id);
    std::vector<project::CompiledSql> read = project::read_compiled_sql(proj, ids, false);
    for (size_t i = 0; i < selected.size(); ++i) {
        for (py::handle record : read[i].errors) errors.append(record);
        compiled_sql[selected[i]->relation_name] = read[i].sql;
    }
}

// One record when dbt wrote the catalog with errors: the columns it would have listed (their
// types, and those behind `select *`) are then missing from the lineage, never silently.
void report_catalog_errors(py::handle proj, py::list errors) {
    py::object catalog = proj.attr("catalog");
    py::object reported = catalog.attr("get")("errors");
    if (!pyx::truthy(reported)) return;
    std::string text;
    if (PyList_Check(reported.ptr())) {
        for (auto item : reported) text += (text.empty() ? "" : "; ") + pyx::str(item);
    } else {
        text = pyx::str(reported);
    }
    py::object path = proj.attr("catalog_path");
    errors.append(errors::node_error(path, errors::Kind::MISCELLANEOUS_ERROR,
                                     "dbt wrote the catalog " + pyx::str(path) +
                                         " with errors, so column types and the columns behind "
                                         "select * may be missing: " +
                                         text,
                                     proj.attr("dialect")));
}

py::object fold(py::handle text, bool snowflake) {
    py::str s(text);
    return snowflake ? s.attr("upper")() : s.attr("lower")();
}

// The lookups of the whole project into `p`: node id -> relation name, and relation name ->
// replaced name (in the order of first appearance).
void build_lookups(Prepared& p, const std::vector<Entry>& entries,
                   const std::string& dialect_value) {
    for (const Entry& e : entries) p.node_lookup[e.id] = e.relation_name;
    for (auto item : p.node_lookup) {
        if (!p.find_replace_dict.contains(item.second))
            p.find_replace_dict[item.second] = replaced_name(item.second, dialect_value);
    }
}

// The entries of the selected models (`selection`'s third list); the original file path of each
// entry of the wider selection (its fourth list) goes into `p`.
std::vector<const Entry*> selected_entries(const std::vector<Entry>& entries, py::tuple selection,
                                           Prepared& p) {
    py::set selected_ids(selection[2]);
    py::set selected_with_parents(selection[3]);
    std::vector<const Entry*> selected;
    for (const Entry& e : entries) {
        py::object unique_id = e.record["unique_id"];
        if (selected_with_parents.contains(unique_id))
            p.table_nodes_original_file_paths[e.id] = e.record.attr("get")("original_file_path");
        if (selected_ids.contains(unique_id)) selected.push_back(&e);
    }
    return selected;
}

// The column schema from the catalog into `p`: for every catalog node and then source that the
// lookups know, its columns' names and types folded per dialect, under its replaced name (folded
// again). A record first when dbt wrote the catalog with errors.
void read_schema(py::handle proj, Prepared& p, const std::string& dialect_value) {
    const bool snowflake = dialect_value == "snowflake";
    py::dict schema;  // relation name -> columns
    auto add_schema = [&](py::handle id, py::handle record) {
        py::object unique_id = record_field(proj, "catalog", id, record, "unique_id");
        if (!p.node_lookup.contains(unique_id)) return;
        py::object listed = record_field(proj, "catalog", id, record, "columns");
        if (!project::is_mapping(listed))
            pyx::raise(PyExc_ValueError, pyx::str(proj.attr("catalog_path")) +
                                             " is not a dbt catalog file: the columns of " +
                                             pyx::str(id) + " are not an object");
        py::dict columns;
        for (auto column : py::reinterpret_borrow<py::dict>(listed)) {
            py::object type = record_field(
                proj, "catalog", py::str(pyx::str(id) + " column " + pyx::str(column.first)),
                column.second, "type");
            columns[fold(column.first, snowflake)] = fold(type, snowflake);
        }
        schema[p.node_lookup[unique_id]] = columns;
    };
    py::dict catalog_nodes = project::artifact_section(proj, "catalog", "nodes");
    py::dict catalog_sources = project::artifact_section(proj, "catalog", "sources");
    report_catalog_errors(proj, p.errors);
    // One mapping made of both, nodes first; an id found in both takes the sources' record.
    for (auto item : catalog_nodes) {
        bool in_sources = catalog_sources.contains(item.first);
        add_schema(item.first, in_sources ? py::object(catalog_sources[item.first])
                                          : py::reinterpret_borrow<py::object>(item.second));
    }
    for (auto item : catalog_sources) {
        if (!catalog_nodes.contains(item.first)) add_schema(item.first, item.second);
    }
    for (auto item : schema) {
        p.schema_replaced[fold(replaced_name(item.first, dialect_value), snowflake)] = item.second;
    }
}

}  // namespace

// ---- the per-model step ---------------------------------------------------------------------

ModelPreparer::ModelPreparer(py::handle dialect, py::handle find_replace_dict,
                             py::handle schema_replaced, py::handle node_lookup_inv,
                             bool use_for_lineage)
    : ctx_(std::make_unique<SqlContext>(make_sql_context(
          dialect, find_replace_dict, schema_replaced, node_lookup_inv, use_for_lineage))) {}

ModelPreparer::~ModelPreparer() = default;
ModelPreparer::ModelPreparer(ModelPreparer&&) noexcept = default;

ModelResult ModelPreparer::prepare(py::handle k, py::handle v, bool render) const {
    ModelResult result;
    Processed processed = process_model(*ctx_, k, v, result.errors, render);
    result.node_id = ctx_->node_lookup_inv[k];
    result.relation_name = py::reinterpret_borrow<py::object>(k);
    result.key =
        processed.key.is_none() ? ctx_->find_replace_dict.attr("get")(k, k) : processed.key;
    result.sql = processed.sql;
    result.ast = processed.ast;
    result.unfollowed = std::move(processed.unfollowed);
    if (render) {
        result.render_sql = [sql = processed.sql] { return sql; };
    } else {
        result.render_sql = [this, k = py::reinterpret_borrow<py::object>(k),
                             v = py::reinterpret_borrow<py::object>(v)] {
            py::list ignored;  // the records were taken the first time
            return process_model(*ctx_, k, v, ignored).sql;
        };
    }
    return result;
}

// ---- the preparation -----------------------------------------------------------------------

Prepared polyparse_each(py::handle proj, py::handle node_ids, long adj_predecessor_depth,
                        long adj_successor_depth, bool use_for_lineage,
                        const PreparedCallback& on_prepared, const ModelCallback& on_model,
                        const ModelsRunner& run_models, bool render_sql) {
    Prepared p;
    proj.attr("build_model_graph")("include_sources"_a = true);
    py::tuple selection =
        filter_model_graph(proj.attr("model_graph"), py::reinterpret_borrow<py::object>(node_ids),
                           adj_predecessor_depth, adj_successor_depth);
    p.table_dag = selection[0];
    p.table_dag_with_parents = selection[1];
    p.full_node_list = py::list(selection[2]);
    p.full_node_list_with_parents = py::list(selection[3]);
    if (run_models.selected) run_models.selected(p.full_node_list.size());
    p.dialect = proj.attr("dialect");
    const std::string dialect_value = pyx::str(p.dialect);

    std::vector<Entry> entries = lookup_entries(proj);
    build_lookups(p, entries, dialect_value);
    py::dict compiled_sql;
    read_compiled_sql(proj, selected_entries(entries, selection, p), compiled_sql, p.errors);
    read_schema(proj, p, dialect_value);
    for (auto item : p.node_lookup) p.node_lookup_inv[item.second] = item.first;

    if (on_prepared) on_prepared(p);

    py::list models;
    for (auto item : compiled_sql) {
        if (item.second.is_none() || !pyx::truthy(item.second)) continue;
        models.append(py::make_tuple(item.first, item.second));
    }
    compiled_sql = py::dict();
    if (run_models.run && run_models.run(p, models)) return p;

    ModelPreparer preparer(p.dialect, p.find_replace_dict, p.schema_replaced, p.node_lookup_inv,
                           use_for_lineage);
    for (py::handle model : models) {
        ModelResult result = preparer.prepare(model[py::int_(0)], model[py::int_(1)], render_sql);
        for (py::handle record : result.errors) p.errors.append(record);
        if (on_model) on_model(result);
    }
    return p;
}

py::tuple polyparse(py::object proj, py::object node_ids, long adj_predecessor_depth,
                    long adj_successor_depth, bool use_for_lineage) {
    py::dict compiled_sql_replaced, compiled_ast_replaced;
    Prepared p = polyparse_each(proj, node_ids, adj_predecessor_depth, adj_successor_depth,
                                use_for_lineage, nullptr, [&](ModelResult& r) {
                                    if (r.ast.is_none()) return;
                                    compiled_sql_replaced[r.key] = r.sql;
                                    compiled_ast_replaced[r.key] = r.ast;
                                });
    return py::make_tuple(compiled_sql_replaced, compiled_ast_replaced, p.schema_replaced,
                          p.table_dag, p.table_dag_with_parents, p.errors, p.find_replace_dict,
                          p.node_lookup, p.table_nodes_original_file_paths);
}

py::list revert_names(py::handle names, py::handle find_replace, py::handle lookup, bool lower,
                      bool one_column) {
    py::list out;
    py::str dot(".");
    for (py::handle name : names) {
        py::list parts = py::str(name).attr("split")(".", one_column ? 1 : -1);
        py::object first = parts[0];
        if (contains(find_replace, first)) {
            py::object relation = find_replace[first];
            if (contains(lookup, relation)) parts[0] = lookup[relation];
        }
        if (lower) {
            size_t last = py::len(parts) - 1;
            parts[last] = py::str(parts[last]).attr("lower")();
        }
        out.append(dot.attr("join")(parts));
    }
    return out;
}

}  // namespace morvalink::cli::lineage::parse

namespace lp = morvalink::cli::lineage::parse;

MORVALINK_MODULE(cli_lineage_parse, m) {
    py::list supported;
    for (const char* type : lp::SUPPORTED_RESOURCE_TYPES) supported.append(type);
    m.attr("SUPPORTED_RESOURCE_TYPES") = supported;
    m.attr("VALIDATE_RULES") = py::tuple();
    // RULES holds sqlglot's optimizer rules: built on first access, so importing this module
    // does not load sqlglot.
    std::string module_name = py::str(m.attr("__name__"));
    m.attr("__getattr__") = py::cpp_function([module_name](py::str name) -> py::object {
        if (std::string(name) == "RULES") {
            py::tuple rules = lp::lineage_rules();
            pyx::imp(module_name).attr("RULES") = rules;
            return rules;
        }
        pyx::raise(PyExc_AttributeError,
                   "module '" + module_name + "' has no attribute '" + std::string(name) + "'");
    });

    m.def("get_node_list", &lp::get_node_list, py::arg("node_ids").none(true),
          py::arg("table_dag_adj"));
    m.def("filter_model_graph", &lp::filter_model_graph, py::arg("table_dag_adj"),
          py::arg("node_ids").none(true), py::arg("adj_predecessor_depth") = 0,
          py::arg("adj_successor_depth") = 0);
    m.def("get_table_lineage_only", &lp::get_table_lineage_only, py::arg("proj"),
          py::arg("node_ids") = py::none(), py::arg("predecessor_depth") = 0,
          py::arg("successor_depth") = 1);
    m.def("polyparse", &lp::polyparse, py::arg("proj"), py::arg("node_ids") = py::none(),
          py::arg("adj_predecessor_depth") = 0, py::arg("adj_successor_depth") = 1,
          py::arg("use_for_lineage") = true);
    m.def(
        "revert_names",
        [](py::handle names, py::handle find_replace, py::handle lookup, bool lower) {
            return lp::revert_names(names, find_replace, lookup, lower);
        },
        py::arg("names"), py::arg("find_replace"), py::arg("lookup"), py::arg("lower") = true);
    lp::define_sql_functions(m);
}
