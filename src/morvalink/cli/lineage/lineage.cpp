// Module morvalink.cli.lineage.lineage: typed column lineage of the selected dbt models.
#include "morvalink/cli/lineage/lineage.hpp"

#include <algorithm>
#include <map>

#include "morvalink/cli/lineage/lineage.graph.hpp"
#include "morvalink/cli/lineage/lineage.pool.hpp"
#include "morvalink/cli/lineage/lineage.run.hpp"

namespace morvalink::cli::lineage {

// ---- small public operations --------------------------------------------------------------------

namespace {

// Adds (or widens) the edge from the projection's output column to `to_`, never a self-edge.
void add_sel_edge(py::object g, py::object tbl_name, py::object sel, py::object to_,
                  py::object ntype) {
    // The source name is "<table>.<output name>", for example tbl_name `orders` and a projection
    // aliased `id` give "orders.id". Every double quote anywhere in it is then removed, so a
    // quoted name matches the unquoted node names.
    std::string from = pyx::str(tbl_name) + "." + pyx::str(sel.attr("alias_or_name"));
    from.erase(std::remove(from.begin(), from.end(), '"'), from.end());
    py::str from_(from);
    // An existing edge is widened, not duplicated: its `ntype` list and the new kinds are merged
    // as a set and stored back as a list, so repeated kinds collapse and the list order is not
    // kept.
    if (pyx::truthy(g.attr("has_edge")(from_, to_))) {
        py::object data = g.attr("edges")[py::make_tuple(from_, to_)];
        py::object merged = py::set(data["ntype"]);
        merged.attr("update")(ntype);
        data["ntype"] = py::list(merged);
    } else if (!from_.equal(to_)) {
        g.attr("add_edge")(from_, to_, "ntype"_a = ntype);
    }
}

// The query whose first projection describes `sel`: a SELECT narrowed to `sel` alone (in place),
// or the `expression` argument of any other query.
py::object lineage_select(py::object expression, py::object sel) {
    // `select` with append=false and copy=false replaces every projection of the caller's SELECT
    // in place, leaving `sel` as the only one.
    if (py::isinstance(expression, pyx::attr("sqlglot.expressions", "Select")))
        return expression.attr("select")(sel, "append"_a = false, "copy"_a = false);
    // Any other query yields its `expression` argument, or None when it has none.
    py::dict a = expression.attr("args");
    return a.contains("expression") ? py::object(a["expression"]) : py::none();
}

// Returns the names that sit directly before "(", either at the start of the text or right after
// "=".
py::object find_characters_between_equal_and_parenthesis(py::object text) {
    return call_names(text);
}

py::object union_helper(py::object ast, py::object name_override) {
    // Union sources are always split under the duckdb dialect, whatever dialect the caller uses.
    Ctx c(py::str("duckdb"));
    std::optional<std::string> name;
    if (!name_override.is_none()) name = pyx::str(name_override);
    py::list out;
    for (auto& s : union_sources(c, ast, name)) out.append(py::make_tuple(s.name, s.tree));
    return out;
}

// An object with a `dialect` attribute (a project) gives that dialect; anything else is taken as
// the dialect itself.
py::object dialect_of(py::object proj_or_dialect) {
    return py::hasattr(proj_or_dialect, "dialect") ? proj_or_dialect.attr("dialect")
                                                   : proj_or_dialect;
}

// One model's column graph as a graph-library graph (edges from output column to input column,
// `ntype` lists), or the cycle among its intermediate columns: returns (graph or None, cycle or
// None).
py::object model_column_graph(py::object model_name, py::object tree, py::object table_node_names,
                              py::object proj_or_dialect, py::object lineage_filters) {
    Ctx c(dialect_of(proj_or_dialect));
    std::unordered_set<std::string> table_nodes;
    for (auto n : table_node_names) table_nodes.insert(pyx::str(n));
    // Bit mask of the edge kinds that `lineage_filters` lets into the returned graph.
    uint8_t admitted = admitted_kinds(lineage_filters);
    ModelGraph mg = model_graph(c, pyx::str(model_name), tree, table_nodes);
    // When a cycle is found, no graph is built and the cycle is returned instead.
    if (mg.cycle) return py::make_tuple(py::none(), *mg.cycle);
    py::object g = pyx::attr("networkx", "DiGraph")();
    KindGraph& k = mg.g;
    // Only live nodes are added here.
    for (size_t n = 0; n < k.names.size(); ++n)
        if (k.alive[n]) g.attr("add_node")(k.names[n]);
    for (size_t n = 0; n < k.names.size(); ++n) {
        if (!k.alive[n]) continue;
        // Targets are visited in `out_order` so that edges are inserted in a stable order. An
        // entry missing from `out` is skipped, and an edge whose kinds are all filtered out is not
        // drawn.
        for (int t : k.out_order[n]) {
            auto it = k.out[n].find(t);
            if (it == k.out[n].end()) continue;
            uint8_t kinds = it->second & admitted;
            if (kinds) g.attr("add_edge")(k.names[n], k.names[t], "ntype"_a = kind_list(kinds));
        }
    }
    return py::make_tuple(g, py::none());
}

}  // namespace

// ---- the lineage result -------------------------------------------------------------------------

py::tuple get_lineage(py::object proj, py::object node_ids, py::object predecessor_depth,
                      py::object successor_depth, py::object lineage_filters) {
    // Each call builds a fresh run from the project and filters, so no state carries over between
    // calls.
    LineageRun run(proj, lineage_filters);
    return run.execute(node_ids, predecessor_depth, successor_depth);
}

}  // namespace morvalink::cli::lineage

MORVALINK_MODULE(cli_lineage_lineage, m) {
    using namespace morvalink::cli::lineage;
    m.def("add_sel_edge", &add_sel_edge, py::arg("g"), py::arg("tbl_name"), py::arg("sel"),
          py::arg("to_"), py::arg("ntype"));
    m.def("lineage_select", &lineage_select, py::arg("expression"), py::arg("sel"));
    m.def("find_characters_between_equal_and_parenthesis",
          &find_characters_between_equal_and_parenthesis, py::arg("text"));
    m.def("union_helper", &union_helper, py::arg("ast"), py::arg("name_override") = py::none());
    m.def("model_column_graph", &model_column_graph, py::arg("model_name"), py::arg("tree"),
          py::arg("table_node_names"), py::arg("dialect"), py::arg("lineage_filters") = py::none());
    m.def("get_lineage", &get_lineage, py::arg("proj"), py::arg("node_ids") = py::none(),
          py::arg("predecessor_depth") = 0, py::arg("successor_depth") = 1,
          py::arg("lineage_filters") = py::list());
    // The pool functions are registered on this same module.
    define_pool_functions(m);
}
