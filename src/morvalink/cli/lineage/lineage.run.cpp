// One column-lineage call: each model's column graph joined into the selection's graph, catalog
// columns added, names turned back into node ids, and the result as node-link data.
#include "morvalink/cli/lineage/lineage.run.hpp"

#include <algorithm>

#include "morvalink/cli/lib/errors.hpp"
#include "morvalink/cli/lineage/lineage.pool.hpp"
#include "morvalink/cli/lineage/parse.hpp"

namespace morvalink::cli::lineage {

namespace {

py::object nx() {
    return pyx::imp("networkx");
}

py::object node_link(py::object g) {
    return nx().attr("node_link_data")(g, "edges"_a = "links");
}

}  // namespace

namespace errors = morvalink::cli::lib::errors;
using ErrorKind = errors::Kind;

LineageRun::LineageRun(py::object proj, py::object lineage_filters)
    : proj_(proj), lineage_filters_(lineage_filters), admitted_(admitted_kinds(lineage_filters)) {}

namespace {

// A column node's name split into its relation (up to the first ".") and its column name, which
// may hold dots of its own.
std::pair<std::string, std::string> split_column(const std::string& name) {
    auto dot = name.find('.');
    if (dot == std::string::npos) return {name, ""};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

void LineageRun::begin(py::object table_dag, py::object find_replace_dict, py::object node_lookup,
                       py::object schema_replaced) {
    // The selected models under their replaced names; names that meet merge.
    py::dict mapping;
    for (auto x : table_dag) {
        py::object rel = node_lookup.attr("get")(x, x);
        mapping[x] = find_replace_dict.attr("get")(rel, rel);
    }
    py::object relabelled = nx().attr("relabel_nodes")(table_dag, mapping);
    // Models come before the models they read; the order of the error records follows it.
    py::list order(nx().attr("lexicographical_topological_sort")(relabelled));
    begin_ordered(order, find_replace_dict, node_lookup, schema_replaced);
}

void LineageRun::begin_ordered(py::list models, py::object find_replace_dict,
                               py::object node_lookup, py::object schema_replaced) {
    find_replace_dict_ = find_replace_dict;
    node_lookup_ = node_lookup;
    for (auto item : py::reinterpret_borrow<py::dict>(schema_replaced)) {
        std::unordered_set<std::string> cols;
        std::vector<std::string> order;
        for (auto col : item.second) {
            order.push_back(pyx::str(col));
            cols.insert(lower_case(order.back()));
        }
        if (cols.empty()) continue;
        catalog_columns_.emplace(pyx::str(item.first), std::move(cols));
        catalog_order_.emplace(pyx::str(item.first), std::move(order));
    }
    for (auto item : py::reinterpret_borrow<py::dict>(find_replace_dict))
        relation_of_[pyx::str(item.second)] = pyx::str(item.first);
    for (auto n : models) {
        std::string name = pyx::str(n);
        table_nodes_.insert(name);
        model_rank_.emplace(name, model_rank_.size());
    }
    models_ = models;
}

py::object LineageRun::record(py::handle node_id, ErrorKind kind, const std::string& msg,
                              py::handle sql) {
    py::object text = sql.is_none() ? py::str("") : py::reinterpret_borrow<py::object>(sql);
    return errors::node_error(node_id, kind, msg, proj_.attr("dialect"),
                              errors::Context{text, py::list()});
}

void LineageRun::add_model(const std::string& model_name, py::handle node_id, py::handle tree,
                           const std::function<py::object()>& render_sql, bool recorded,
                           const parse::UnfollowedForms& unfollowed) {
    if (!model_rank_.count(model_name)) return;  // not a model of the selection's graph
    // The model's SQL text, rendered only for a record.
    auto sql = [&]() -> py::object { return render_sql ? render_sql() : py::none(); };
    std::string failure;
    try {
        draw_model(model_name, node_id, tree, sql, recorded, unfollowed);
        return;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = pyx::str(e.value());
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // One model whose column graph cannot be drawn does not stop the others.
    records_.emplace_back(model_name,
                          record(node_id, ErrorKind::MISCELLANEOUS_ERROR, failure, sql()));
}

// The column graph of one model added into the selection's graph, or the record of a statement
// that is no query or of a cycle among its intermediate columns.
void LineageRun::draw_model(const std::string& model_name, py::handle node_id, py::handle tree,
                            const std::function<py::object()>& sql, bool recorded,
                            const parse::UnfollowedForms& unfollowed) {
    // A statement that is no query (DuckDB's PIVOT statement, for one) cannot be followed. The
    // syntax classes are looked up when the first model comes (a pool's parent never needs the
    // SQL library).
    if (!ctx_) ctx_.emplace(proj_.attr("dialect"));
    if (!(ctx_->flags(tree) & F_QUERY)) {
        std::string type = pyx::str(py::type::handle_of(tree).attr("__name__"));
        records_.emplace_back(model_name,
                              record(node_id, ErrorKind::MISCELLANEOUS_ERROR,
                                     "Column lineage cannot follow this statement (" + type +
                                         "); the model's columns have no lineage.",
                                     sql()));
        return;
    }
    auto listed = catalog_order_.find(model_name);
    ModelGraph mg = model_graph(*ctx_, model_name, tree, table_nodes_,
                                listed == catalog_order_.end() ? nullptr : &listed->second);
    if (mg.cycle) {
        records_.emplace_back(model_name, record(node_id, ErrorKind::CYCLE_ERROR,
                                                 "Cycle detected: " + pyx::str(*mg.cycle), sql()));
        return;
    }
    add_model_edges(model_name, node_id, mg, sql, recorded, unfollowed);
}

// Whether the catalog lists `name` (relation.column) as a column of its relation; a relation
// the catalog does not list (with columns) cannot tell, and is taken at its word.
bool LineageRun::listed_column(const std::string& name) const {
    auto [rel, col] = split_column(name);
    auto it = catalog_columns_.find(rel);
    return it == catalog_columns_.end() || it->second.count(lower_case(col)) > 0;
}

// The relation name of a replaced name, or the name itself when it names no relation.
std::string LineageRun::relation_name(const std::string& replaced) const {
    auto it = relation_of_.find(replaced);
    return it == relation_of_.end() ? replaced : it->second;
}

// The relation name and column of a column node, for a record.
std::string LineageRun::relation_column(const std::string& name) const {
    auto [rel, col] = split_column(name);
    return "'" + relation_name(rel) + "." + col + "'";
}

size_t LineageRun::add_listed_edges(const ModelGraph& mg, std::vector<std::string>& unknown,
                                    std::vector<std::string>& unlisted) {
    const KindGraph& g = mg.g;
    auto note = [](std::vector<std::string>& v, const std::string& name) {
        if (std::find(v.begin(), v.end(), name) == v.end()) v.push_back(name);
    };
    // Columns the catalog lacks are no nodes either.
    std::vector<int> ids(g.names.size(), -1);
    for (size_t n = 0; n < g.names.size(); ++n)
        if (g.alive[n] && listed_column(g.names[n])) ids[n] = acc_.node(g.names[n]);
    size_t drawn = 0;
    for (size_t n = 0; n < g.names.size(); ++n) {
        if (!g.alive[n]) continue;
        for (int t : g.out_order[n]) {
            auto it = g.out[n].find(t);
            if (it == g.out[n].end()) continue;
            if (ids[t] < 0) {
                note(unknown, g.names[t]);
                continue;
            }
            if (ids[n] < 0) {
                note(unlisted, g.names[n]);
                continue;
            }
            ++drawn;
            uint8_t kinds = it->second & admitted_;
            if (kinds) acc_.add_edge(ids[n], ids[t], kinds);
        }
    }
    return drawn;
}

// Columns of other relations with their relation's name, the model's own by their name.
std::string LineageRun::left_out_columns(const std::string& model_name,
                                         const std::vector<std::string>& columns) const {
    std::string out;
    for (size_t i = 0; i < columns.size(); ++i) {
        auto [rel, col] = split_column(columns[i]);
        out +=
            (i ? ", " : "") + (rel == model_name ? "'" + col + "'" : relation_column(columns[i]));
    }
    return out;
}

// A form qualification left as it is, with the relation it joins, and why.
std::string LineageRun::unfollowed_message(const parse::UnfollowedForm& form) const {
    using parse::Unfollowed;
    std::string relation = relation_name(form.relation);
    if (auto dot = form.relation.find('.');
        dot != std::string::npos && relation_of_.count(form.relation.substr(0, dot)))
        relation = relation_name(form.relation.substr(0, dot)) + form.relation.substr(dot);
    std::string why;
    switch (form.why) {
        case Unfollowed::COLUMNS_LAMBDA:
            why = "a lambda picks its columns";
            break;
        case Unfollowed::COLUMNS_SEVERAL:
            why = "a projection holds more than one COLUMNS call or argument";
            break;
        case Unfollowed::PATTERN:
            why = "its pattern cannot be matched as the warehouse does";
            break;
        case Unfollowed::UNKNOWN_COLUMNS:
            why = "the catalog does not list the columns of " + relation;
            break;
        case Unfollowed::NO_STRUCT_FIELDS:
            why = "the catalog gives " + relation + " no struct type with fields";
            break;
        case Unfollowed::UNKNOWN_SIDE:
            why = "the columns of a side are not known";
            break;
    }
    std::string text =
        form.joined.empty() ? form.form : form.form + " " + relation_name(form.joined);
    return "Column lineage cannot follow " + text + " in the model's SQL (" + why +
           "); the columns it stands for have no lineage.";
}

void LineageRun::add_model_edges(const std::string& model_name, py::handle node_id, ModelGraph& mg,
                                 const std::function<py::object()>& sql, bool recorded,
                                 const parse::UnfollowedForms& unfollowed) {
    // An edge is drawn only between columns the catalog lists for their relations: one from a
    // column it lacks is a column the lineage could not follow, one into a column of the model
    // it lacks a column the model's relation does not have (the catalog predates the SQL).
    std::vector<std::string> unknown, unlisted;
    const size_t drawn = add_listed_edges(mg, unknown, unlisted);
    auto miscellaneous = [&](const std::string& msg) {
        records_.emplace_back(model_name,
                              record(node_id, ErrorKind::MISCELLANEOUS_ERROR, msg, sql()));
    };
    if (!unknown.empty())
        miscellaneous("Column lineage could not follow " + left_out_columns(model_name, unknown) +
                      ": not a column of its relation in the catalog; these edges were left out.");
    if (!unlisted.empty())
        miscellaneous("Column lineage left out the edges into the model's column " +
                      left_out_columns(model_name, unlisted) +
                      ": not a column of the model in the catalog, which may be older than the "
                      "model's SQL.");
    for (auto& form : unfollowed) miscellaneous(unfollowed_message(form));
    if (unknown.empty() && unlisted.empty() && unfollowed.empty() && drawn == 0)
        record_no_edge(model_name, node_id, mg, sql, recorded);
}

// Nothing drawn. Columns of generated rows, literals and table functions have no upstream
// column, and that is their lineage; a model that reads a relation not in the project or not in
// the catalog, or one whose columns the catalog lists while it reads relations of the project,
// gets a record.
void LineageRun::record_no_edge(const std::string& model_name, py::handle node_id,
                                const ModelGraph& mg, const std::function<py::object()>& sql,
                                bool recorded) {
    // The model's queries read some column when any edge was drawn, spliced out or not.
    const bool reads_columns = !mg.g.names.empty();
    bool outside = false;
    std::vector<std::string> read;
    for (auto& table : mg.tables_read) {
        if (!relation_of_.count(table)) {
            outside = true;
            continue;
        }
        if (!catalog_columns_.count(table)) outside = true;
        std::string relation = relation_name(table);
        if (std::find(read.begin(), read.end(), relation) == read.end()) read.push_back(relation);
    }
    std::string msg;
    if (outside && reads_columns) {
        msg =
            "Column lineage found no column of a project relation behind the model's columns; "
            "the model's columns have no lineage.";
    } else if (!read.empty() && !recorded && catalog_columns_.count(model_name)) {
        std::string relations;
        for (auto& r : read) relations += (relations.empty() ? "'" : ", '") + r + "'";
        msg = "Column lineage drew no edge into the model's columns, though the model reads " +
              relations +
              "; its columns have no lineage (its SQL may take them through a form the lineage "
              "does not follow).";
    }
    if (!msg.empty())
        records_.emplace_back(model_name,
                              record(node_id, ErrorKind::MISCELLANEOUS_ERROR, msg, sql()));
}

// Every catalog column of the relations of the wider selection becomes a node.
void LineageRun::add_catalog_columns(py::handle schema_replaced,
                                     py::handle table_dag_with_parents) {
    py::dict find_replace = py::reinterpret_borrow<py::dict>(find_replace_dict_);
    py::dict node_lookup = py::reinterpret_borrow<py::dict>(node_lookup_);
    std::unordered_set<std::string> eligible;
    for (auto x : table_dag_with_parents) {
        if (!node_lookup.contains(x)) continue;
        py::object rel = node_lookup[x];
        eligible.insert(pyx::str(find_replace.attr("get")(rel, rel)));
    }
    for (auto item : py::reinterpret_borrow<py::dict>(schema_replaced)) {
        std::string rel = pyx::str(item.first);
        if (!eligible.count(rel)) continue;
        for (auto col : item.second) {
            std::string name = rel + "." + pyx::str(col);
            if (acc_.find(name) < 0) acc_.node(name);
        }
    }
}

// The selection's graph with replaced names turned back into node ids (sources only inside the
// wider selection); nodes that meet under one name merge and the kinds of their edges unite.
KindGraph LineageRun::renamed_graph(py::handle table_dag_with_parents) const {
    py::dict find_replace_inv, lookup_node_inv;
    for (auto item : py::reinterpret_borrow<py::dict>(find_replace_dict_))
        find_replace_inv[item.second] = item.first;
    py::object in_dag = table_dag_with_parents.attr("__contains__");
    for (auto item : py::reinterpret_borrow<py::dict>(node_lookup_)) {
        std::string id = pyx::str(item.first);
        if (pyx::truthy(in_dag(item.first)) || id.rfind("source.", 0) != 0)
            lookup_node_inv[item.second] = item.first;
    }
    py::list old_names;
    std::vector<int> live;
    for (size_t n = 0; n < acc_.names.size(); ++n)
        if (acc_.alive[n]) {
            old_names.append(py::str(acc_.names[n]));
            live.push_back(int(n));
        }
    // A column's name is everything after the relation's (it may hold dots).
    py::list new_names =
        parse::revert_names(old_names, find_replace_inv, lookup_node_inv, true, true);

    KindGraph renamed;
    std::vector<int> to(acc_.names.size(), -1);
    for (size_t i = 0; i < live.size(); ++i)
        to[live[i]] = renamed.node(new_names[i].cast<std::string>());
    for (int n : live)
        for (int t : acc_.out_order[n]) {
            auto it = acc_.out[n].find(t);
            if (it == acc_.out[n].end()) continue;
            if (to[n] != to[t]) renamed.add_edge(to[n], to[t], it->second);
        }
    return renamed;
}

namespace {

// Downstream edges, from the input column to the output column built from it, in networkx's
// node-link form (as node_link_data writes a DiGraph built from these nodes and edges): the
// nodes in order, then per node in order the edges leaving it, in the order they were drawn.
py::dict downstream_node_link(const KindGraph& g) {
    const size_t count = g.names.size();
    std::vector<py::object> name_of(count);
    py::list nodes;
    for (size_t n = 0; n < count; ++n) {
        name_of[n] = py::str(g.names[n]);
        nodes.append(py::dict("id"_a = name_of[n]));
    }
    std::vector<std::vector<int>> downstream(count);
    for (size_t n = 0; n < count; ++n)
        for (int t : g.out_order[n]) downstream[t].push_back(int(n));
    py::list links;
    for (size_t t = 0; t < count; ++t)
        for (int n : downstream[t])
            links.append(py::dict("ntype"_a = kind_list(g.out[n].at(int(t))),
                                  "source"_a = name_of[t], "target"_a = name_of[n]));
    py::dict column_graph;
    column_graph["directed"] = true;
    column_graph["multigraph"] = false;
    column_graph["graph"] = py::dict();
    column_graph["nodes"] = nodes;
    column_graph["links"] = links;
    return column_graph;
}

}  // namespace

py::tuple LineageRun::finish(py::object schema_replaced, py::object table_dag_with_parents,
                             py::object errors, py::object original_file_paths) {
    add_catalog_columns(schema_replaced, table_dag_with_parents);
    py::dict column_graph = downstream_node_link(renamed_graph(table_dag_with_parents));

    // Records of the column step follow the preparation's, in the order of the models.
    std::stable_sort(records_.begin(), records_.end(), [&](auto& a, auto& b) {
        auto ra = model_rank_.find(a.first), rb = model_rank_.find(b.first);
        size_t x = ra == model_rank_.end() ? SIZE_MAX : ra->second;
        size_t y = rb == model_rank_.end() ? SIZE_MAX : rb->second;
        return x < y;
    });
    for (auto& r : records_) errors.attr("append")(r.second);

    return py::make_tuple(column_graph, node_link(table_dag_with_parents.attr("reverse")()), errors,
                          original_file_paths);
}

void LineageRun::add_prepared(parse::ModelResult& r) {
    if (r.ast.is_none()) return;
    py::object tree = std::move(r.ast);
    r.ast = py::none();
    add_model(pyx::str(r.key), r.node_id, tree, r.render_sql, !r.errors.empty(), r.unfollowed);
}

py::tuple LineageRun::execute(py::object node_ids, py::object predecessor_depth,
                              py::object successor_depth) {
    // What is alive once the selection is prepared (dbt, the manifest, the lookups) lives on
    // through the run: it is left out of the collector's passes while the models are processed
    // (each full pass would walk all of it again), and handed back afterwards.
    py::object gc = pyx::imp("gc");
    bool frozen = false;
    return pyx::finally(
        [&] {
            // Each model's tree is turned into its column graph as soon as it is ready, then let
            // go.
            parse::Prepared prepared = parse::polyparse_each(
                proj_, node_ids, predecessor_depth.cast<long>(), successor_depth.cast<long>(), true,
                [&](parse::Prepared& p) {
                    begin(p.table_dag, p.find_replace_dict, p.node_lookup, p.schema_replaced);
                    gc.attr("freeze")();
                    frozen = true;
                },
                [&](parse::ModelResult& r) { add_prepared(r); },
                // Large selections: the same two steps per model, in worker processes, whose
                // start overlaps the rest of the preparation.
                parse::ModelsRunner{[](size_t selected) { start_pool_early(long(selected)); },
                                    [&](parse::Prepared& p, py::list models) {
                                        return run_models_in_pool(*this, p, models, true,
                                                                  lineage_filters_);
                                    }},
                // The SQL text is rendered only for the models that get a record.
                false);
            // Requested ids that the manifest does not know come first.
            py::list errors = parse::unknown_node_records(proj_, node_ids);
            for (py::handle record : prepared.errors) errors.append(record);
            return finish(prepared.schema_replaced, prepared.table_dag_with_parents, errors,
                          prepared.table_nodes_original_file_paths);
        },
        [&] {
            if (frozen) gc.attr("unfreeze")();
        });
}

}  // namespace morvalink::cli::lineage
