// Column graph of one model: its query sources, the kinds of its edges, and the splicing of the
// columns of CTEs and other intermediate queries (the edges of each source: lineage.edges.cpp).
#include "morvalink/cli/lineage/lineage.graph.hpp"

#include <algorithm>
#include <deque>
#include <functional>

#include "morvalink/cli/lineage/parse.hpp"

namespace morvalink::cli::lineage {

// ---- kinds ------------------------------------------------------------------------------------

namespace {

const char* const KIND_NAMES[7] = {"as_is",   "transform", "filter",  "having",
                                   "qualify", "group_by",  "join_key"};

uint8_t kind_named(const std::string& s) {
    for (int i = 0; i < 7; ++i)
        if (s == KIND_NAMES[i]) return uint8_t(1u << i);
    return 0;
}

}  // namespace

uint8_t admitted_kinds(py::handle lineage_filters) {
    if (lineage_filters.is_none() || py::len(lineage_filters) == 0) return ALL_KINDS;
    uint8_t mask = 0;
    for (auto v : lineage_filters) {
        if (!py::isinstance<py::str>(v)) continue;
        std::string s = v.cast<std::string>();
        if (s == "filter")
            mask |= FILTER | HAVING | QUALIFY;  // WHERE, HAVING and QUALIFY conditions
        else
            mask |= kind_named(s);
    }
    return mask;
}

uint8_t compose_kinds(uint8_t upstream, uint8_t downstream) {
    uint8_t out = upstream & CLAUSE_KINDS;
    uint8_t up_plain = upstream & (AS_IS | TRANSFORM),
            down_plain = downstream & (AS_IS | TRANSFORM);
    if (!up_plain) return out;
    out |= downstream & CLAUSE_KINDS;
    if (down_plain) {
        if ((up_plain & AS_IS) && (down_plain & AS_IS)) out |= AS_IS;
        if ((up_plain & TRANSFORM) || (down_plain & TRANSFORM)) out |= TRANSFORM;
    }
    return out;
}

py::list kind_list(uint8_t mask) {
    py::list out;
    for (int i = 0; i < 7; ++i)
        if (mask & (1u << i)) out.append(py::str(KIND_NAMES[i]));
    return out;
}

uint8_t kinds_of_list(py::handle names) {
    uint8_t mask = 0;
    if (names.is_none()) return mask;
    for (auto v : names)
        if (py::isinstance<py::str>(v)) mask |= kind_named(v.cast<std::string>());
    return mask;
}

// ---- KindGraph ----------------------------------------------------------------------------------

int KindGraph::node(const std::string& name) {
    auto it = index.find(name);
    if (it != index.end()) return it->second;
    int id = int(names.size());
    names.push_back(name);
    index.emplace(name, id);
    out.emplace_back();
    in.emplace_back();
    out_order.emplace_back();
    alive.push_back(1);
    return id;
}

int KindGraph::find(const std::string& name) const {
    auto it = index.find(name);
    return it == index.end() ? -1 : it->second;
}

void KindGraph::add_edge(int from, int to, uint8_t kinds) {
    auto [it, fresh] = out[from].try_emplace(to, kinds);
    if (fresh) {
        out_order[from].push_back(to);
    } else {
        it->second |= kinds;
    }
    in[to][from] = it->second;
}

void KindGraph::remove(int n) {
    for (auto& [t, k] : out[n]) in[t].erase(n);
    for (auto& [s, k] : in[n]) out[s].erase(n);
    out[n].clear();
    in[n].clear();
    out_order[n].clear();
    alive[n] = 0;
    index.erase(names[n]);
}

// ---- classes and dialect ------------------------------------------------------------------------

namespace {

// The type names that mark a projection as passing columns through unchanged.
uint32_t whitelisted(PyTypeObject* t, uint32_t f) {
    if (!(f & F_EXPR)) return f;
    std::string n = t->tp_name;
    auto dot = n.rfind('.');
    if (dot != std::string::npos) n = n.substr(dot + 1);
    if (n == "Select" || n == "Alias" || n == "Column" || n == "Identifier" || n == "DataType")
        f |= F_WHITELIST;
    return f;
}

}  // namespace

Ctx::Ctx(py::object dialect_) : Nodes(&whitelisted), dialect(std::move(dialect_)) {
    py::object value = py::hasattr(dialect, "value") ? dialect.attr("value") : dialect;
    dialect_value = pyx::str(value);
    py::object d = pyx::attr("sqlglot.dialects.dialect", "Dialect").attr("get_or_raise")(dialect);
    backtick = pyx::str(d.attr("IDENTIFIER_START")) != "\"";
    digit_start_ok = pyx::truthy(d.attr("IDENTIFIERS_CAN_START_WITH_DIGIT"));
    for (auto w : d.attr("generator_class").attr("RESERVED_KEYWORDS")) reserved.insert(pyx::str(w));
}

// ---- sources ------------------------------------------------------------------------------------

namespace {

// A parenthesised query without an alias stands for the query inside it.
py::object unwrap(Ctx& c, py::object node) {
    while (!node.is_none() && (c.flags(node) & F_SUBQUERY) && alias_of(c, node).empty()) {
        py::object inner = arg(node, "this");
        if (inner.is_none() || !(c.flags(inner) & (F_SELECT | F_UNION | F_SUBQUERY))) break;
        node = inner;
    }
    return node;
}

}  // namespace

std::vector<Source> union_sources(Ctx& c, py::handle ast, const std::optional<std::string>& name) {
    std::string src_name = name ? *name : alias_of(c, ast);
    py::object top =
        (c.flags(ast) & F_CTE) ? arg(ast, "this") : py::reinterpret_borrow<py::object>(ast);
    py::object chain = unwrap(c, top);
    std::vector<Source> out;
    if (!chain.is_none() && (c.flags(chain) & F_UNION)) {
        // Branches of the set-operation chain, outer operation first, right side before the
        // branches of a nested left operation (the order a breadth-first search meets them).
        py::object leftmost = chain;
        while (c.flags(leftmost) & F_UNION) leftmost = unwrap(c, arg(leftmost, "this"));
        std::deque<py::object> queue{chain};
        while (!queue.empty()) {
            py::object u = queue.front();
            queue.pop_front();
            for (const char* side : {"this", "expression"}) {
                py::object s = unwrap(c, arg(u, side));
                if (s.is_none()) continue;
                if (c.flags(s) & F_UNION) {
                    queue.push_back(s);
                    continue;
                }
                bool seen = false;
                for (auto& p : out) {
                    int eq = PyObject_RichCompareBool(p.tree.ptr(), s.ptr(), Py_EQ);
                    if (eq < 0) throw py::error_already_set();
                    if (eq && p.name == src_name) {
                        seen = true;
                        break;
                    }
                }
                if (!seen) out.push_back({src_name, s, leftmost});
            }
        }
        return out;
    }
    py::object this_ = (c.flags(ast) & F_CTE) ? chain : arg(ast, "this");
    if (!this_.is_none() && (c.flags(this_) & F_SELECT))
        out.push_back({src_name, this_, py::none()});
    else
        out.push_back({src_name, py::reinterpret_borrow<py::object>(ast), py::none()});
    return out;
}

// ---- the model step -----------------------------------------------------------------------------

namespace {

void normalise_aliases(Ctx& c, std::vector<Source>& sources,
                       const std::unordered_set<std::string>& table_nodes) {
    for (size_t i = 0; i < sources.size(); ++i) {
        auto& src = sources[i];
        if (src.tree.is_none()) continue;
        std::unordered_set<std::string> previous;
        for (size_t j = 0; j + 1 < i; ++j)
            if (sources[j].name != src.name) previous.insert(sources[j].name);
        auto nodes = bfs(c, src.tree);
        std::vector<py::object> tables, cols;
        for (auto& n : nodes) {
            uint32_t f = c.flags(n);
            if (f & F_TABLE) tables.push_back(n);
            if (f & F_COLUMN) cols.push_back(n);
        }
        if (tables.empty()) continue;
        std::vector<std::string> qualifiers;
        for (auto& col : cols) qualifiers.push_back(text_of(c, arg(col, "table")));
        for (auto& tbl : tables) {
            std::string alias = alias_of(c, tbl);
            std::string name = text_of(c, arg(tbl, "this"));
            for (size_t k = 0; k < cols.size(); ++k) {
                const std::string& q = qualifiers[k];
                if (q != alias || table_nodes.count(q) || previous.count(q)) continue;
                cols[k].attr("set")("table", name);
                qualifiers[k] = name;
            }
            if (!alias.empty() && alias != name) tbl.attr("set")("alias", name);
        }
    }
}

}  // namespace

std::string lower_case(std::string s) {
    for (auto& ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

std::vector<std::string> output_column_names(const std::vector<std::string>& projected,
                                             const std::vector<std::string>* catalog_columns) {
    if (!catalog_columns || catalog_columns->size() != projected.size()) return {};
    // Names compare without case: the catalog's are folded per dialect, the SQL's are not always.
    std::unordered_map<std::string, int> uses;
    std::unordered_set<std::string> listed;
    for (auto& name : projected) ++uses[lower_case(name)];
    for (auto& name : *catalog_columns) listed.insert(lower_case(name));
    for (size_t i = 0; i < projected.size(); ++i) {
        std::string name = lower_case(projected[i]);
        if (uses[name] == 1 && listed.count(name) && lower_case((*catalog_columns)[i]) != name)
            return {};  // the same column at another place: the catalog predates the SQL
    }
    return *catalog_columns;
}

namespace {

// The output names of the model's final projection as its projections give them (a set
// operation's by its left-most branch).
std::vector<std::string> projected_names(Ctx& c, const std::vector<Source>& main) {
    std::vector<std::string> out;
    if (main.empty()) return out;
    py::object naming = main.front().leftmost.is_none() ? main.front().tree : main.front().leftmost;
    if (naming.is_none() || !(c.flags(naming) & F_SELECT)) return out;
    py::object selects = arg(naming, "expressions");
    if (selects.is_none() || !PyList_Check(selects.ptr())) return out;
    for (auto sel : selects) {
        std::string name = sel.attr("alias_or_name").cast<std::string>();
        erase_quotes(name);
        out.push_back(std::move(name));
    }
    return out;
}

// The query sources of a model's tree: those of each CTE (detached from the tree afterwards),
// those of each LATERAL subquery, then those of the model's own query (also in `main`). The names
// of the tables its queries read, CTEs left out, go to `res.tables_read`, its table functions to
// `functions`.
std::vector<Source> model_sources(Ctx& c, const std::string& model_name, py::handle tree,
                                  std::vector<Source>& main, ModelGraph& res,
                                  std::vector<RowFunction>& functions) {
    std::vector<std::string>& tables_read = res.tables_read;
    std::vector<Source> sources;
    std::vector<py::object> ctes;
    std::vector<std::pair<std::string, py::object>> laterals;
    std::unordered_set<std::string> cte_names;
    std::vector<py::object> nodes = bfs(c, tree);
    for (auto& n : nodes) {
        uint32_t f = c.flags(n);
        if (f & F_CTE) {
            ctes.push_back(n);
            cte_names.insert(alias_of(c, n));
        } else if ((f & F_TABLE) && (c.flags(arg(n, "this")) & F_IDENTIFIER)) {
            tables_read.push_back(text_of(c, arg(n, "this")));
        } else if ((f & F_UDTF) && (c.flags(arg(n, "this")) & F_SUBQUERY)) {
            // A LATERAL subquery is a source of its own, named by its alias.
            py::object query = arg(n, "this");
            std::string alias = alias_of(c, n);
            if (alias.empty()) alias = alias_of(c, query);
            if (!alias.empty()) laterals.emplace_back(alias, query);
        }
    }
    functions = row_functions(c, nodes);
    nodes.clear();
    // Tables named like a CTE of the model read that CTE.
    tables_read.erase(std::remove_if(tables_read.begin(), tables_read.end(),
                                     [&](const std::string& t) { return cte_names.count(t); }),
                      tables_read.end());
    for (auto& cte : ctes) {
        auto more = union_sources(c, cte, std::nullopt);
        sources.insert(sources.end(), more.begin(), more.end());
        cte.attr("pop")();
    }
    for (auto& w : find_all(c, tree, F_WITH)) w.attr("pop")();
    for (auto& [alias, query] : laterals) {
        auto more = union_sources(c, query, alias);
        sources.insert(sources.end(), more.begin(), more.end());
    }
    main = union_sources(c, tree, model_name);
    sources.insert(sources.end(), main.begin(), main.end());
    return sources;
}

// The edges among the intermediate columns `inter` (as a graph-library graph) and the cycle the
// library finds in them.
py::object find_cycle(const KindGraph& g, const std::vector<int>& inter,
                      const std::unordered_set<int>& inter_set) {
    py::object nx = pyx::imp("networkx");
    py::object sub = nx.attr("DiGraph")();
    py::list nodes, edges;
    for (int n : inter) nodes.append(py::str(g.names[n]));
    for (int n : inter)
        for (int t : g.out_order[n])
            if (inter_set.count(t) && g.out[n].count(t))
                edges.append(py::make_tuple(g.names[n], g.names[t]));
    sub.attr("add_nodes_from")(nodes);
    sub.attr("add_edges_from")(edges);
    return nx.attr("find_cycle")(sub);
}

// Removes the unqualified columns, then splices out the columns of CTEs and other intermediate
// queries (names without the separator), outputs first, each one's inputs joined to its outputs
// with the composed kinds. Returns the cycle (its edges) instead when the intermediate columns
// hold one; the graph then keeps them.
std::optional<py::object> splice_intermediates(KindGraph& g) {
    std::vector<int> inter;
    for (int n = 0; n < int(g.names.size()); ++n) {
        if (!g.alive[n]) continue;
        if (g.names[n].find('.') == std::string::npos)
            g.remove(n);
        else if (g.names[n].find(parse::SEPARATOR) == std::string::npos)
            inter.push_back(n);
    }
    std::unordered_set<int> inter_set(inter.begin(), inter.end());

    // Topological order of the intermediate columns (outputs first).
    std::unordered_map<int, int> indeg;
    for (int n : inter) indeg[n] = 0;
    for (int n : inter)
        for (auto& [t, k] : g.out[n])
            if (inter_set.count(t)) ++indeg[t];
    std::vector<int> order;
    std::vector<int> ready;
    for (int n : inter)
        if (indeg[n] == 0) ready.push_back(n);
    while (!ready.empty()) {
        int n = ready.back();
        ready.pop_back();
        order.push_back(n);
        for (auto& [t, k] : g.out[n])
            if (inter_set.count(t) && --indeg[t] == 0) ready.push_back(t);
    }
    if (order.size() != inter.size()) return find_cycle(g, inter, inter_set);
    for (int n : order) {
        std::vector<std::pair<int, uint8_t>> preds(g.in[n].begin(), g.in[n].end());
        std::vector<std::pair<int, uint8_t>> succs(g.out[n].begin(), g.out[n].end());
        for (auto& [a, ka] : preds)
            for (auto& [b, kb] : succs)
                if (a != b) g.add_edge(a, b, compose_kinds(kb, ka));
        g.remove(n);
    }
    return std::nullopt;
}

}  // namespace

ModelGraph model_graph(Ctx& c, const std::string& model_name, py::handle tree,
                       const std::unordered_set<std::string>& table_nodes,
                       const std::vector<std::string>* catalog_columns) {
    ModelGraph res;
    std::vector<Source> main;
    std::vector<RowFunction> functions;
    std::vector<Source> sources = model_sources(c, model_name, tree, main, res, functions);
    std::vector<std::string> output_names =
        output_column_names(projected_names(c, main), catalog_columns);

    name_row_functions(c, functions);
    normalise_aliases(c, sources, table_nodes);
    draw_row_functions(c, res.g, functions);

    // The CTEs the optimizer made of subqueries keep the role of the subquery.
    std::unordered_map<std::string, Role> query_roles;
    for (auto& src : sources) {
        Role r = query_role(c, src.tree);
        if (r.kind) query_roles.emplace(src.name, r);
    }

    for (auto& src : sources)
        draw_source(c, res.g, src, query_roles,
                    src.name == model_name && !output_names.empty() ? &output_names : nullptr);

    // A cycle among the intermediate columns stops the model.
    res.cycle = splice_intermediates(res.g);
    return res;
}

}  // namespace morvalink::cli::lineage
