// Qualification and optimization of one model's tree with sqlglot: the unresolved and ambiguous
// columns it leaves, columns qualified by a bare relation name, and the roles of columns marked
// before the optimizer rewrites the query. Part of morvalink.cli.lineage.parse.
#include <Python.h>

#include <unordered_set>

#include "morvalink/cli/lineage/parse.sql.hpp"

namespace morvalink::cli::lineage::parse {

// ---- tree helpers ------------------------------------------------------------------------------

py::tuple get_parents(py::tuple tpl) {
    py::list nodes(tpl);
    py::object last = tpl[tpl.size() - 1];
    for (py::object p = last.attr("parent"); !p.is_none(); p = p.attr("parent")) nodes.append(p);
    return py::tuple(nodes);
}

py::object get_lowest_cte(py::tuple tpl) {
    py::object cte = expression_class("CTE");
    for (py::handle node : get_parents(tpl)) {
        if (py::isinstance(node, cte)) return node.attr("alias");
    }
    return py::none();
}

namespace {

// The alias of the CTE nearest above `node`, or "" (a walk up the parents, no tuple).
std::string lowest_cte_name(py::handle node, py::handle cte_cls) {
    for (py::object n = py::reinterpret_borrow<py::object>(node); !n.is_none();
         n = n.attr("parent")) {
        if (py::isinstance(n, cte_cls)) return pyx::str(n.attr("alias"));
    }
    return "";
}

// Whether a column is one of the names an UNPIVOT gives its value and name columns
// (`UNPIVOT (value FOR name IN (...))`): it names an output, it reads nothing.
bool names_unpivot_output(py::handle column) {
    py::object pivot_cls = expression_class("Pivot");
    py::object parent = column.attr("parent");
    if (parent.is_none()) return false;
    if (py::isinstance(parent, expression_class("In"))) {
        py::object field_of = parent.attr("parent");
        if (!py::object(parent.attr("this")).is(column) || field_of.is_none() ||
            !py::isinstance(field_of, pivot_cls))
            return false;
        parent = field_of;
    } else if (!py::isinstance(parent, pivot_cls)) {
        return false;
    }
    return pyx::truthy(parent.attr("args").attr("get")("unpivot"));
}

// True when every column of the tree carries a qualifier that names a FROM or JOIN source of
// its nearest enclosing SELECT (and no SELECT names two sources alike). Such a tree has neither
// unqualified nor external columns in any scope, so the scope-by-scope check can only come back
// empty; anything else (correlated subqueries, lateral sources, set-operation clauses, ...)
// goes to the full check.
bool columns_plainly_resolved(Nodes& nodes, py::handle tree) {
    PyObject* select_cls = expression_class("Select").ptr();
    PyObject* column_cls = expression_class("Column").ptr();
    std::vector<py::set> scopes;                    // source names of each SELECT met so far
    std::vector<std::pair<py::object, int>> stack;  // node, index into scopes (-1: none)
    stack.emplace_back(py::reinterpret_borrow<py::object>(tree), -1);
    auto source_names = [&](py::handle select, py::set& names) {
        py::list sources;
        py::object from = select.attr("args").attr("get")("from");
        if (!from.is_none()) sources.append(from.attr("this"));
        py::object joins = select.attr("args").attr("get")("joins");
        if (!joins.is_none())
            for (py::handle join : joins) sources.append(join.attr("this"));
        for (py::handle source : sources) {
            py::object name = source.attr("alias_or_name");
            if (names.contains(name)) return false;
            names.add(name);
        }
        return true;
    };
    while (!stack.empty()) {
        auto [node, scope] = std::move(stack.back());
        stack.pop_back();
        // The classes themselves: a subclass (a pseudocolumn, say) goes on as any other node.
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(node.ptr()));
        if (type == select_cls) {
            py::set names;
            if (!source_names(node, names)) return false;
            scopes.push_back(names);
            scope = static_cast<int>(scopes.size()) - 1;
        } else if (type == column_cls) {
            py::object table = node.attr("table");
            if (scope < 0 || !pyx::truthy(table) ||
                !scopes[static_cast<size_t>(scope)].contains(table))
                return false;
        }
        each_child(nodes, node, [&](py::handle child, PyObject*, bool) {
            stack.emplace_back(py::reinterpret_borrow<py::object>(child), scope);
        });
    }
    return true;
}

}  // namespace

// ---- qualification -----------------------------------------------------------------------------

py::list validate_qualify_columns_errors(py::handle expression) {
    py::list errors;
    py::object select = expression_class("Select");
    py::object cte = expression_class("CTE");
    py::object optimize_error = pyx::attr("sqlglot.errors", "OptimizeError");
    // "Column 'x' could not be resolved" or "Ambiguous column 'x'", then where the column is.
    auto error = [&](py::handle column, const char* before, const char* after) {
        std::string name = lowest_cte_name(column, cte);
        std::string where = name.empty() ? std::string("in main clause") : "in cte: '" + name + "'";
        errors.append(optimize_error(before + pyx::str(column.attr("sql")("comments"_a = false)) +
                                     after + where + ". Please qualify this column."));
    };
    for (py::handle scope : pyx::attr("sqlglot.optimizer.scope", "traverse_scope")(expression)) {
        if (!py::isinstance(scope.attr("expression"), select)) continue;
        py::object external = scope.attr("external_columns");
        if (pyx::truthy(external) && !pyx::truthy(scope.attr("is_correlated_subquery")) &&
            !pyx::truthy(scope.attr("pivots"))) {
            for (py::handle column : external)
                error(column, "Column '", "' could not be resolved ");
        }
        for (py::handle column : scope.attr("unqualified_columns")) {
            if (!names_unpivot_output(column)) error(column, "Ambiguous column '", "' ");
        }
    }
    return errors;
}

py::tuple qualify_sql_item(Nodes& nodes, py::object ast_, py::object filtered_schema,
                           py::object dialect, QualifyNotes* notes) {
    py::object qualified = qualify_tree(nodes, ast_, filtered_schema, dialect, notes);
    py::list qualification_errors = columns_plainly_resolved(nodes, qualified)
                                        ? py::list()
                                        : validate_qualify_columns_errors(qualified);
    if (!qualification_errors.empty()) {
        qualified = qualify_tree(nodes, qualified, py::none(), dialect, notes);
        qualification_errors = validate_qualify_columns_errors(qualified);
    }
    return py::make_tuple(qualified, qualification_errors);
}

// ---- columns qualified by a bare relation name -------------------------------------------------

namespace {

// Whether some column's qualifier names nothing the tree defines as a table name, alias or CTE
// (a walk without the library; most models qualify by aliases only).
bool has_foreign_qualifier(Nodes& nodes, py::handle tree) {
    std::unordered_set<std::string> known;
    std::vector<std::string> qualifiers;
    std::vector<py::handle> stack{tree};  // the tree holds every node while it is walked
    while (!stack.empty()) {
        py::handle node = stack.back();
        stack.pop_back();
        uint32_t f = nodes.flags(node);
        if (f & F_COLUMN) {
            std::string q = text_of(nodes, arg(node, "table"));
            if (!q.empty()) qualifiers.push_back(std::move(q));
            continue;
        }
        std::string a = alias_of(nodes, node);
        if (!a.empty()) known.insert(std::move(a));
        if (f & F_TABLE) known.insert(text_of(nodes, arg(node, "this")));
        each_child(nodes, node, [&](py::handle child, PyObject*, bool) { stack.push_back(child); });
    }
    for (auto& q : qualifiers)
        if (!known.count(q)) return true;
    return false;
}

// Whether the relation `name` (a replaced name) is the one `wanted` names: the whole name, or its
// trailing parts after a separator.
bool names_relation(const std::string& name, const std::string& wanted) {
    const std::string sep = SEPARATOR;
    if (name.find(sep) == std::string::npos) return false;
    return name == wanted ||
           (name.size() > wanted.size() + sep.size() &&
            name.compare(name.size() - wanted.size(), wanted.size(), wanted) == 0 &&
            name.compare(name.size() - wanted.size() - sep.size(), sep.size(), sep) == 0);
}

// The replaced name of the one relation without alias that the qualifier `table` (with
// `wanted`, its lower-cased parts joined by separators) names in `scope` or, from a correlated
// subquery, in the scopes around it; "" when there is none or more than one.
std::string bare_relation(py::handle scope, py::handle table, const std::string& wanted,
                          py::handle table_cls) {
    std::string found;
    for (py::object s = py::reinterpret_borrow<py::object>(scope); !s.is_none();) {
        py::object here = s.attr("sources");
        if (pyx::truthy(here.attr("__contains__")(table))) break;  // a name of its own
        int hits = 0;
        for (auto item : py::reinterpret_borrow<py::dict>(here)) {
            if (!py::isinstance(item.second, table_cls) ||
                !pyx::str(item.second.attr("alias")).empty())
                continue;
            if (names_relation(lower_case(pyx::str(item.first)), wanted)) {
                ++hits;
                found = pyx::str(item.first);
            }
        }
        if (hits > 1) found.clear();
        if (hits) break;
        if (!pyx::truthy(s.attr("is_subquery"))) break;  // only subqueries see outer tables
        s = s.attr("parent");
    }
    return found;
}

}  // namespace

// Columns qualified by the bare name of a relation (`orders.id` with `from db.main.orders`, no
// alias), which the warehouses accept, get the relation's replaced name as their qualifier, so
// that qualification ties them to the relation. A qualifier may also carry the schema
// (`main.orders.id`). Only a relation without alias, and only one of its scope (or, for a
// correlated subquery, of the scopes around it), is taken; CTE names and aliases come first.
void resolve_bare_table_qualifiers(Nodes& nodes, py::handle tree) {
    if (!has_foreign_qualifier(nodes, tree)) return;
    py::object table_cls = expression_class("Table");
    const std::string sep = SEPARATOR;
    for (py::handle scope : pyx::attr("sqlglot.optimizer.scope", "traverse_scope")(tree)) {
        py::object sources = scope.attr("sources");
        for (py::handle col : scope.attr("columns")) {
            py::object table = col.attr("table");
            if (pyx::str(table).empty() || pyx::truthy(sources.attr("__contains__")(table)))
                continue;
            std::string wanted = pyx::str(table);
            std::string db = pyx::str(col.attr("db")), catalog = pyx::str(col.attr("catalog"));
            if (!db.empty()) wanted = db + sep + wanted;
            if (!catalog.empty()) wanted = catalog + sep + wanted;
            std::string found = bare_relation(scope, table, lower_case(wanted), table_cls);
            if (found.empty()) continue;
            col.attr("set")("table",
                            expression_class("Identifier")("this"_a = found, "quoted"_a = false));
            col.attr("set")("db", py::none());
            col.attr("set")("catalog", py::none());
        }
    }
}

// ---- derived tables that read the sources before them -------------------------------------------

namespace {

// The names a source goes by in a query: its name (its alias, else a table's name) and, for a
// table's replaced relation name, its last part, which a bare qualifier gives.
void source_names(Nodes& nodes, py::handle source, std::unordered_set<std::string>& out) {
    const std::string name = source_name(nodes, source);
    if (name.empty()) return;
    out.insert(name);
    if (!alias_of(nodes, source).empty()) return;
    size_t at = name.rfind(SEPARATOR);
    if (at != std::string::npos)
        out.insert(name.substr(at + std::char_traits<char>::length(SEPARATOR)));
}

// Whether a derived table reads a column of one of the sources `before` it that no relation,
// alias or CTE inside it names.
bool reads_sources_before(Nodes& nodes, py::handle subquery,
                          const std::unordered_set<std::string>& before) {
    std::vector<py::object> all = bfs(nodes, arg(subquery, "this"));
    std::unordered_set<std::string> inside;
    for (auto& n : all) {
        uint32_t f = nodes.flags(n);
        if (f & F_TABLE) source_names(nodes, n, inside);
        if (f & F_CTE) inside.insert(alias_of(nodes, n));
        if (f & F_TABLEALIAS) inside.insert(text_of(nodes, arg(n, "this")));
    }
    for (auto& n : all) {
        if (!(nodes.flags(n) & F_COLUMN)) continue;
        std::string table = text_of(nodes, arg(n, "table"));
        if (!table.empty() && !inside.count(table) && before.count(table)) return true;
    }
    return false;
}

}  // namespace

// DuckDB lets a derived table read the sources before it in its query without the word LATERAL
// (`from customers c, (select ... where o.customer_id = c.id) x`): such a subquery becomes the
// LATERAL subquery it is, so that its columns are drawn from what it reads, as any LATERAL's.
void make_implicit_laterals_explicit(Nodes& nodes, py::handle tree) {
    py::object lateral_cls;
    for (auto& select : bfs(nodes, tree)) {
        if (!(nodes.flags(select) & F_SELECT)) continue;
        py::list joins = list_arg(select, "joins");
        if (joins.empty()) continue;
        std::unordered_set<std::string> before;
        py::object from = arg(select, "from");
        if (!from.is_none()) source_names(nodes, arg(from, "this"), before);
        for (auto join : joins) {
            py::object source = arg(join, "this");
            if (!source.is_none() && (nodes.flags(source) & F_SUBQUERY) &&
                !alias_of(nodes, source).empty() && reads_sources_before(nodes, source, before)) {
                if (!lateral_cls) lateral_cls = expression_class("Lateral");
                py::object alias = arg(source, "alias");
                source.attr("set")("alias", py::none());
                join.attr("set")("this", lateral_cls("this"_a = source, "alias"_a = alias));
            }
            source_names(nodes, arg(join, "this"), before);
        }
    }
}

// An UNNEST WITH ORDINALITY without a column alias list names its columns as the warehouse
// does: the element column `unnest` (on PostgreSQL the alias, when there is one) and
// `ordinality`. The library knows neither name and would tie them to another relation.
// Likewise generate_series (and DuckDB's range) WITH ORDINALITY AS g(n): its second column
// keeps the name `ordinality`.
void name_unnest_ordinality(Nodes& nodes, py::handle tree, bool postgres) {
    py::object unnest_cls = expression_class("Unnest");
    py::object series_cls = expression_class("GenerateSeries");
    py::object to_identifier = pyx::attr("sqlglot.expressions", "to_identifier");
    for (auto& n : bfs(nodes, tree)) {
        if ((nodes.flags(n) & F_TABLE) && pyx::truthy(arg(n, "ordinality")) &&
            py::isinstance(arg(n, "this"), series_cls)) {
            py::object alias = arg(n, "alias");
            py::list columns = alias.is_none() ? py::list() : list_arg(alias, "columns");
            if (columns.size() == 1) {
                py::list named(columns);
                named.append(to_identifier("ordinality"));
                alias.attr("set")("columns", named);
            }
            continue;
        }
        if (!py::isinstance(n, unnest_cls)) continue;
        py::object offset = arg(n, "offset");
        if (!PyBool_Check(offset.ptr()) || !pyx::truthy(offset)) continue;
        if (list_arg(n, "expressions").size() != 1) continue;
        py::object alias = arg(n, "alias");
        if (!alias.is_none() && !list_arg(alias, "columns").empty()) continue;
        std::string name = postgres && !alias.is_none() ? alias_of(nodes, n) : "";
        if (name.empty()) name = "unnest";
        if (alias.is_none()) {
            alias = expression_class("TableAlias")();
            n.attr("set")("alias", alias);
        }
        py::list columns;
        columns.append(to_identifier(name));
        alias.attr("set")("columns", columns);
        n.attr("set")("offset", to_identifier("ordinality"));
    }
}

// ---- aliases of sources -------------------------------------------------------------------------

// Before the optimizer merges CTEs and subqueries into the queries that read them, every alias
// that names a source of a query (a table, a table function, a subquery) is made unique within
// the tree, the columns that read it with it: the library renames a repeated alias in the merged
// query but not inside the arguments of table functions (UNNEST(e.tags) would then read another
// query's e), and it fails outright on two table functions of one alias.
void unique_source_aliases(Nodes& nodes, py::handle tree) {
    std::vector<py::object> all = bfs(nodes, tree);
    std::unordered_set<std::string> used;  // every name the tree gives a relation or a source
    for (auto& n : all) {
        uint32_t f = nodes.flags(n);
        if (f & F_TABLE) used.insert(text_of(nodes, arg(n, "this")));
        if (f & F_CTE) used.insert(alias_of(nodes, n));
        if (f & F_TABLEALIAS) used.insert(text_of(nodes, arg(n, "this")));
    }
    std::unordered_set<std::string> seen;
    py::object identifier = expression_class("Identifier");
    for (auto& select : all) {
        if (!(nodes.flags(select) & F_SELECT)) continue;
        for (auto& source : query_sources(nodes, select)) {
            py::object alias = source.is_none() ? py::object(py::none()) : arg(source, "alias");
            if (alias.is_none() || !(nodes.flags(alias) & F_TABLEALIAS)) continue;
            std::string name = text_of(nodes, arg(alias, "this"));
            if (name.empty() || seen.insert(name).second) continue;
            std::string fresh;
            for (long k = 2; fresh.empty() || used.count(fresh); ++k)
                fresh = name + "_" + std::to_string(k);
            used.insert(fresh);
            seen.insert(fresh);
            alias.attr("set")("this", identifier("this"_a = fresh, "quoted"_a = false));
            each_column_in_reach(nodes, select, name, py::none(), [&](py::handle col) {
                if (text_of(nodes, arg(col, "table")) == name)
                    col.attr("set")("table", identifier("this"_a = fresh, "quoted"_a = false));
            });
        }
    }
}

// ---- roles of columns
// ----------------------------------------------------------------------------

namespace {

// Marks the role each column plays in the query as written, before the optimizer rewrites it:
// every column read by a WHERE, HAVING or QUALIFY clause or a JOIN's ON condition (subqueries
// inside them included) is that clause's kind, and a subquery standing in a projection is a
// "transform" input of that projection's output column alone. The queries of such subqueries
// are marked too, so that the joins and CTEs the optimizer makes of them keep the role. The
// outermost role wins. Stored under the meta key ROLE_META_KEY as (kind, owner or None).
struct RoleMarker {
    Nodes& nodes;
    py::str key{ROLE_META_KEY};
    py::object filter = py::make_tuple("filter", py::none()),
               having = py::make_tuple("having", py::none()),
               qualify = py::make_tuple("qualify", py::none()),
               join_key = py::make_tuple("join_key", py::none()),
               group_by = py::make_tuple("group_by", py::none());

    // What a subquery met below gets: nothing, a fixed role, or a transform of a projection.
    struct Pending {
        PyObject* role = nullptr;        // a fixed role
        PyObject* projection = nullptr;  // or the projection whose output it serves
    };

    void mark(py::handle node, py::handle role) { node.attr("meta")[key] = role; }

    py::object resolve(const Pending& p) {
        if (p.role) return py::reinterpret_borrow<py::object>(p.role);
        return py::make_tuple(
            "transform", py::reinterpret_borrow<py::object>(p.projection).attr("alias_or_name"));
    }

    // What a child under the argument `key` of a node (of flags `f`) with no role of its own
    // gets: the returned pending role, and a role set into `role` by a clause.
    Pending child_role(uint32_t f, PyObject* key, py::handle child, const Pending& pending,
                       py::object& role) {
        Pending p;
        if (f & F_SELECT) {
            if (key_is(key, "where"))
                role = filter;
            else if (key_is(key, "having"))
                role = having;
            else if (key_is(key, "qualify"))
                role = qualify;
            else if (key_is(key, "group"))
                p.role = group_by.ptr();
            else if (key_is(key, "expressions"))
                p.projection = child.ptr();
        } else if ((f & F_JOIN) && key_is(key, "on")) {
            role = join_key;
        } else if (!(f & (F_SELECT | F_UNION))) {
            p = pending;  // passed on below anything but a query
        }
        return p;
    }

    void walk(py::handle node, py::object role, Pending pending) {
        uint32_t f = nodes.flags(node);
        bool is_query = f & (F_SELECT | F_UNION);
        bool is_subquery = f & F_SUBQUERY;
        if (!role.is_none() && (is_query || is_subquery || (f & F_COLUMN))) mark(node, role);
        if (f & F_CTE) {
            py::object body = arg(node, "this");
            if (!body.is_none()) walk(body, py::none(), {});
            return;
        }
        if (role.is_none() && is_subquery) {
            py::object parent = node.attr("parent");
            if (!parent.is_none() && (nodes.flags(parent) & (F_FROM | F_JOIN)))
                pending = {};  // a derived table is a source of its own
        }
        if (role.is_none() && (pending.role || pending.projection) && (is_query || is_subquery)) {
            role = resolve(pending);
            mark(node, role);
        }
        each_child(nodes, node, [&](py::handle child, PyObject* k, bool) {
            py::object r = role;
            Pending p = role.is_none() ? child_role(f, k, child, pending, r) : Pending{};
            walk(child, r, p);
        });
    }
};

}  // namespace

void mark_column_roles(Nodes& nodes, py::handle tree) {
    RoleMarker{nodes}.walk(tree, py::none(), {});
}

// ---- optimization ------------------------------------------------------------------------------

py::object optimize_sql_item(py::object ast_, py::object filtered_schema, py::object dialect,
                             py::object rules) {
    if (py::len(rules) == 0) return ast_;
    return pyx::attr("sqlglot.optimizer", "optimize")(ast_, "schema"_a = filtered_schema,
                                                      "dialect"_a = dialect, "rules"_a = rules);
}

}  // namespace morvalink::cli::lineage::parse
