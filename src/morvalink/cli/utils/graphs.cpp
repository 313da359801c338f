// Graph operations on string-node graphs: selection by depth, node bypass, and two labelling
// helpers.
#include "morvalink/cli/utils/graphs.hpp"

#include <string>
#include <unordered_map>
#include <vector>

namespace py = pybind11;

namespace morvalink::cli::utils::graphs {

namespace {

py::object nx() {
    return pyx::imp("networkx");
}

bool starts_with_source_or_seed(py::handle item) {
    if (PyUnicode_Check(item.ptr())) {
        for (const char* prefix : {"source.", "seed."}) {
            py::str p(prefix);
            Py_ssize_t hit = PyUnicode_Tailmatch(item.ptr(), p.ptr(), 0, PY_SSIZE_T_MAX, -1);
            if (hit < 0) throw py::error_already_set();
            if (hit == 1) return true;
        }
        return false;
    }
    // Anything else answers as Python would (usually an AttributeError).
    return pyx::truthy(item.attr("startswith")(py::make_tuple("source.", "seed.")));
}

// Each distinct item once, in first-seen order.
py::list unique(py::handle items) {
    py::set seen;
    py::list out;
    for (auto item : items) {
        int has = PySet_Contains(seen.ptr(), item.ptr());
        if (has < 0) throw py::error_already_set();
        if (has) continue;
        seen.add(item);
        out.append(item);
    }
    return out;
}

bool less_than(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

// Nodes within `depth` edges of any start node (breadth-first, so by shortest distance), in
// first-seen order. An absent depth means every reachable node; a negative one the start nodes.
py::list walk_within(py::object dag, const py::list& starts, py::object depth) {
    py::list out;
    py::object layers = nx().attr("bfs_layers")(dag, starts);  // checks every start node
    long distance = 0;
    for (auto layer : layers) {
        // Distance 0 (the start nodes) is always in; a later layer while it is not beyond depth.
        if (distance > 0 && !depth.is_none() && less_than(depth, py::int_(distance))) break;
        for (auto node : layer) out.append(node);
        ++distance;
    }
    return out;
}

py::object add_parents(py::object dag, py::list cur_outs, py::object node_list,
                       py::object depth_increases, py::object exclude_sources) {
    py::list starts = pyx::to_list(node_list);
    Py_ssize_t slots = py::len(cur_outs);
    for (Py_ssize_t i = 0; i < slots; ++i) {
        py::object slot = cur_outs[i];
        // The slot's own list grows by the start nodes and what the walk reaches; each slot
        // setting is read when its step needs it, so a short setting list fails only there.
        for (auto n : starts) slot.attr("append")(n);
        py::object depth = depth_increases[py::int_(i)];
        bool zero = !depth.is_none() &&
                    pyx::checked(PyObject_RichCompareBool(depth.ptr(), py::int_(0).ptr(), Py_EQ));
        if (!zero) slot.attr("extend")(walk_within(dag, starts, depth));
        py::object exclude = exclude_sources[py::int_(i)];
        py::list kept;
        bool drop = pyx::truthy(exclude);
        for (auto item : slot) {
            if (drop && starts_with_source_or_seed(item)) continue;
            kept.append(item);
        }
        cur_outs[i] = unique(kept);
    }
    return cur_outs;
}

py::list list_union(py::object l1, py::object l2) {
    py::list all = pyx::to_list(l1);
    for (auto item : l2) all.append(item);
    return unique(all);
}

namespace {

// Adjacency mapping of the graph: its inner dict when it has one, its public view otherwise.
py::object adjacency(py::handle g, const char* inner, const char* view) {
    if (py::hasattr(g, inner)) {
        py::object adj = g.attr(inner);
        if (PyDict_Check(adj.ptr())) return adj;
    }
    return g.attr(view);
}

// Edge data of u->v in an adjacency mapping; an empty handle when there is no such edge.
py::object edge_data(py::handle adj, py::handle u, py::handle v) {
    py::object row = adj[u];
    if (PyDict_Check(row.ptr())) {
        PyObject* hit = PyDict_GetItemWithError(row.ptr(), v.ptr());
        if (!hit && PyErr_Occurred()) throw py::error_already_set();
        return hit ? py::reinterpret_borrow<py::object>(hit) : py::object();
    }
    int has = PySequence_Contains(row.ptr(), v.ptr());
    if (has < 0) throw py::error_already_set();
    return has ? py::object(row[v]) : py::object();
}

// Adds or updates the edges (s, t, attributes) of `g`. Plain networkx graphs get them written
// straight into their adjacency dicts (as add_edges_from would, without its Python loop); the
// caller then removes a node, which clears the graph's view cache.
void add_edges(py::handle g, bool directed, const py::list& edges) {
    py::object nx_mod = nx();
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(g.ptr()));
    bool plain = type.is(nx_mod.attr("DiGraph")) || type.is(nx_mod.attr("Graph"));
    if (!plain) {
        g.attr("add_edges_from")(edges);
        return;
    }
    py::dict succ = g.attr(directed ? "_succ" : "_adj");
    py::dict pred = g.attr(directed ? "_pred" : "_adj");
    for (auto e : edges) {
        py::tuple edge = py::reinterpret_borrow<py::tuple>(e);
        py::handle s = edge[0], t = edge[1];
        py::dict row = succ[s];
        PyObject* hit = PyDict_GetItemWithError(row.ptr(), t.ptr());
        if (!hit && PyErr_Occurred()) throw py::error_already_set();
        py::dict data = hit ? py::reinterpret_borrow<py::dict>(hit) : py::dict();
        if (edge.size() > 2) data.attr("update")(edge[2]);
        if (hit) continue;
        row[t] = data;
        py::dict back = pred[t];
        back[s] = data;
    }
}

// Kinds of a path through two hops of a lineage column graph (edges from output to input):
// `upstream` is the hop nearer the relation the data comes from. Along a path the first
// clause kind seen from the upstream side ("filter", "having", "qualify", "group_by",
// "join_key") is the path's kind; a path without one is "as_is" when both hops are "as_is",
// else "transform"; hops with several kinds are parallel paths whose kinds unite. Other kind
// strings are carried along as they are.
py::list compose_kinds(py::handle upstream, py::handle downstream) {
    static const char* const CLAUSES[] = {"filter", "having", "qualify", "group_by", "join_key"};
    auto read = [](py::handle kinds, bool& as_is, bool& transform,
                   std::vector<std::string>& clauses, py::list& other) {
        for (auto k : kinds) {
            std::string s = PyUnicode_Check(k.ptr()) ? k.cast<std::string>() : std::string();
            bool known = false;
            if (s == "as_is") {
                as_is = known = true;
            } else if (s == "transform") {
                transform = known = true;
            } else {
                for (const char* c : CLAUSES)
                    if (s == c) {
                        clauses.push_back(s);
                        known = true;
                    }
            }
            if (!known) other.append(k);
        }
    };
    bool up_as_is = false, up_transform = false, down_as_is = false, down_transform = false;
    std::vector<std::string> up_clauses, down_clauses;
    py::list out;
    read(upstream, up_as_is, up_transform, up_clauses, out);
    read(downstream, down_as_is, down_transform, down_clauses, out);
    bool up_plain = up_as_is || up_transform, down_plain = down_as_is || down_transform;
    for (auto& c : up_clauses) out.append(py::str(c));
    if (up_plain || up_clauses.empty()) {
        for (auto& c : down_clauses) out.append(py::str(c));
        if (!down_plain && down_clauses.empty()) {
            // The downstream hop names no lineage kind: the upstream kinds pass on.
            if (up_as_is) out.append(py::str("as_is"));
            if (up_transform) out.append(py::str("transform"));
        } else if (!up_plain && up_clauses.empty()) {
            if (down_as_is) out.append(py::str("as_is"));
            if (down_transform) out.append(py::str("transform"));
        } else if (up_plain && down_plain) {
            if (up_as_is && down_as_is) out.append(py::str("as_is"));
            if (up_transform || down_transform) out.append(py::str("transform"));
        }
    }
    return unique(out);
}

py::object ntype_of(py::handle data) {
    return data[py::str("ntype")];
}

// Fails as the graph fails for a node it does not hold.
void require_node(py::handle g, py::handle node, bool directed) {
    if (pyx::checked(PySequence_Contains(g.ptr(), node.ptr()))) return;
    if (directed) g.attr("predecessors")(node);  // the graph's own missing-node error
    g.attr("neighbors")(node);
    pyx::raise(PyExc_KeyError, pyx::str(node));
}

// One bypass edge: source s (at position i among the sources) to target t (at j).
struct Pair {
    py::object s, t;
    size_t i, j;
};

std::vector<Pair> bypass_pairs(const py::list& sources, const py::list& targets) {
    std::vector<Pair> pairs;
    size_t n_sources = py::len(sources), n_targets = py::len(targets);
    for (size_t i = 0; i < n_sources; ++i)
        for (size_t j = 0; j < n_targets; ++j) {
            py::object s = sources[i], t = targets[j];
            if (s.equal(t)) continue;
            pairs.push_back({s, t, i, j});
        }
    return pairs;
}

// Kind lists of the edges a bypass reads and writes, one slot per edge (both directions of an
// undirected edge share one), read from the graph's adjacency `succ` before it changes.
class EdgeKinds {
  public:
    EdgeKinds(py::object succ, bool directed) : succ_(std::move(succ)), directed_(directed) {}

    std::vector<py::object> kinds;

    // The slot of the edge u -> v, or -1 when it has none yet.
    long find(py::handle u, py::handle v) {
        PyObject* hit = PyDict_GetItemWithError(slot_of_.ptr(), key(u, v).ptr());
        if (!hit && PyErr_Occurred()) throw py::error_already_set();
        return hit ? py::reinterpret_borrow<py::int_>(hit).cast<long>() : -1;
    }
    // A new slot for the edge u -> v holding `value`.
    long remember(py::handle u, py::handle v, py::object value) {
        long idx = static_cast<long>(kinds.size());
        kinds.push_back(std::move(value));
        slot_of_[key(u, v)] = idx;
        if (!directed_) slot_of_[key(v, u)] = idx;
        return idx;
    }
    // The slot of the graph's edge u -> v with its kind list, or -1 when the graph has no such
    // edge.
    long load(py::handle u, py::handle v) {
        long idx = find(u, v);
        if (idx >= 0) return idx;
        py::object data = edge_data(succ_, u, v);
        if (!data) return -1;
        return remember(u, v, ntype_of(data));
    }

  private:
    static py::tuple key(py::handle u, py::handle v) { return py::make_tuple(u, v); }

    py::object succ_;
    bool directed_;
    py::dict slot_of_;  // (u, v) -> index into kinds
};

// The bypass edges with their kind lists: for a directed graph the kinds of the path through both
// hops, for an undirected one their union, each united with the kinds the edge had already. Every
// kind list is read first, so a missing one raises before the graph changes.
py::list typed_bypass_edges(py::object succ, py::handle node, bool directed,
                            const py::list& sources, const py::list& targets,
                            const std::vector<Pair>& pairs) {
    EdgeKinds table(std::move(succ), directed);
    std::vector<long> source_slot, target_slot, pair_slot;
    for (auto s : sources) source_slot.push_back(table.load(s, node));
    for (auto t : targets) target_slot.push_back(table.load(node, t));
    for (auto& p : pairs) pair_slot.push_back(table.load(p.s, p.t));

    std::vector<py::object>& kinds = table.kinds;
    for (size_t k = 0; k < pairs.size(); ++k) {
        auto& p = pairs[k];
        // A directed graph's edges run from output to input: the target side is upstream.
        py::list merged = directed ? compose_kinds(kinds[target_slot[p.j]], kinds[source_slot[p.i]])
                                   : list_union(kinds[source_slot[p.i]], kinds[target_slot[p.j]]);
        long idx = pair_slot[k];
        // In an undirected graph an earlier pair may have added this edge the other way round.
        if (idx < 0 && !directed) idx = table.find(p.s, p.t);
        if (idx >= 0) {
            kinds[idx] = list_union(kinds[idx], merged);
        } else if (directed) {
            idx = static_cast<long>(kinds.size());  // no later pair reads a new directed edge
            kinds.push_back(merged);
        } else {
            idx = table.remember(p.s, p.t, merged);
        }
        pair_slot[k] = idx;
    }

    py::list edges;
    std::vector<bool> written(kinds.size(), false);
    for (size_t k = 0; k < pairs.size(); ++k) {
        auto& p = pairs[k];
        if (p.s.equal(node) || p.t.equal(node) || written[pair_slot[k]]) continue;
        written[pair_slot[k]] = true;
        edges.append(py::make_tuple(p.s, p.t, py::dict("ntype"_a = kinds[pair_slot[k]])));
    }
    return edges;
}

}  // namespace

// Takes `node` out of `g` and joins every predecessor to every successor (never with a loop).
// With preserve_ntype the bypass edge of a directed graph carries the kinds of the path through
// both hops (compose_kinds), of an undirected one their union, together with the kinds it had
// already. Every kind list is read before the graph changes, so a missing one
// raises with the graph untouched.
py::object remove_node_and_reconnect(py::object g, py::object node, bool preserve_ntype) {
    bool directed = pyx::truthy(g.attr("is_directed")());
    require_node(g, node, directed);

    py::object succ = directed ? adjacency(g, "_succ", "succ") : adjacency(g, "_adj", "adj");
    py::object pred = directed ? adjacency(g, "_pred", "pred") : succ;
    py::list sources = pyx::to_list(pred[node]);
    py::list targets = directed ? pyx::to_list(succ[node]) : sources;
    std::vector<Pair> pairs = bypass_pairs(sources, targets);

    py::list edges;
    if (preserve_ntype) {
        edges = typed_bypass_edges(succ, node, directed, sources, targets, pairs);
    } else {
        for (auto& p : pairs)
            if (!p.s.equal(node) && !p.t.equal(node)) edges.append(py::make_tuple(p.s, p.t));
    }
    add_edges(g, directed, edges);
    g.attr("remove_node")(node);
    return g;
}

py::object sort_graph_alphabetically(py::object G) {
    py::object sorted_nodes = py::module_::import("builtins").attr("sorted")(G.attr("nodes"));
    return G.attr("subgraph")(sorted_nodes);
}

py::object filter_and_apply_label_to_descendants(py::object g_orig, py::object nodes,
                                                 py::object label) {
    py::object g = pyx::attr("copy", "deepcopy")(g_orig);
    py::set nodes_to_include;
    for (auto n : nodes) {
        for (auto d : nx().attr("descendants")(g, n)) nodes_to_include.add(d);
        nodes_to_include.add(n);
    }
    py::list nodes_to_remove;
    for (auto n : g) {
        if (!pyx::checked(PySet_Contains(nodes_to_include.ptr(), n.ptr())))
            nodes_to_remove.append(n);
    }
    g.attr("remove_nodes_from")(nodes_to_remove);

    py::set visited_edges;
    py::object succ = g.attr("succ");
    for (auto node : nx().attr("topological_sort")(g)) {
        for (auto v : pyx::to_list(succ[node])) {
            py::tuple edge = py::make_tuple(node, v);
            if (pyx::checked(PySet_Contains(visited_edges.ptr(), edge.ptr()))) continue;
            py::object label_val = succ[node][v].attr("get")(label);
            if (label_val.is_none()) continue;
            for (auto tree_edge : nx().attr("dfs_edges")(g, v)) {
                visited_edges.add(tree_edge);
                py::tuple xy = tree_edge.cast<py::tuple>();
                succ[xy[0]][xy[1]][label] = label_val;
            }
        }
    }
    py::object node_attrs = g.attr("nodes");
    for (auto e : g.attr("edges")("data"_a = true)) {
        py::tuple uvd = e.cast<py::tuple>();
        py::object data = uvd[2];
        if (pyx::checked(PySequence_Contains(data.ptr(), label.ptr())))
            node_attrs[uvd[1]][label] = data[label];
    }
    return g;
}

}  // namespace morvalink::cli::utils::graphs

MORVALINK_MODULE(cli_utils_graphs, m) {
    using namespace morvalink::cli::utils::graphs;
    m.def("add_parents", &add_parents, py::arg("dag"), py::arg("cur_outs"), py::arg("node_list"),
          py::arg("depth_increases"), py::arg("exclude_sources"),
          "Replaces each selection slot of cur_outs by the de-duplicated nodes within the slot's "
          "depth of the start nodes (sources and seeds dropped where asked).");
    m.def("remove_node_and_reconnect", &remove_node_and_reconnect, py::arg("g"), py::arg("node"),
          py::arg("preserve_ntype") = false,
          "Removes node from g, joining each predecessor to each successor.");
    m.def("list_union", &list_union, py::arg("l1"), py::arg("l2"));
    m.def("sort_graph_alphabetically", &sort_graph_alphabetically, py::arg("G"));
    m.def("filter_and_apply_label_to_descendants", &filter_and_apply_label_to_descendants,
          py::arg("g_orig"), py::arg("nodes"), py::arg("label"));
}
