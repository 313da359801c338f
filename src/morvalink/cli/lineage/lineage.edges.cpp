// Typed edges of one query source of a model: the columns each projection reads, the columns of
// its clauses, the roles marked before optimization, and PIVOT and UNPIVOT. Part of
// morvalink.cli.lineage.lineage.
#include <deque>

#include "morvalink/cli/lineage/lineage.graph.hpp"
#include "morvalink/cli/lineage/parse.hpp"

namespace morvalink::cli::lineage {

// ---- scopes ------------------------------------------------------------------------------------

namespace {

bool is_derived_table(Ctx& c, py::handle node) {
    if (!(c.flags(node) & F_SUBQUERY)) return false;
    if (!alias_of(c, node).empty()) return true;
    py::object t = arg(node, "this");
    return !t.is_none() && (c.flags(t) & (F_SELECT | F_UNION));
}

// The nodes of one scope, breadth first, stopping where child scopes begin (CTEs, derived tables,
// nested queries), as the library's walk_in_scope does.
void walk_in_scope(Ctx& c, py::handle expression, std::vector<py::object>& out) {
    std::deque<py::object> queue{py::reinterpret_borrow<py::object>(expression)};
    while (!queue.empty()) {
        py::object node = queue.front();
        queue.pop_front();
        out.push_back(node);
        if (!node.is(expression)) {
            uint32_t f = c.flags(node);
            py::object parent = node.attr("parent");
            bool boundary = (f & F_CTE) || (f & (F_SELECT | F_UNION));
            if (!boundary && !parent.is_none() &&
                (c.flags(parent) & (F_FROM | F_JOIN | F_SUBQUERY)) &&
                (is_derived_table(c, node) || (f & F_UDTF)))
                boundary = true;
            if (boundary) {
                if (f & (F_SUBQUERY | F_UDTF)) {
                    for (const char* key : {"joins", "laterals", "pivots"}) {
                        py::object list = arg(node, key);
                        if (list.is_none() || !PyList_Check(list.ptr())) continue;
                        for (auto item : list) walk_in_scope(c, item, out);
                    }
                }
                continue;
            }
        }
        each_child(c, node, [&](py::handle ch, PyObject*, bool) {
            queue.push_back(py::reinterpret_borrow<py::object>(ch));
        });
    }
}

}  // namespace

// ---- column texts -------------------------------------------------------------------------------

// Plain identifiers are written here; anything else is left to the library.
std::string column_text(Ctx& c, py::handle col, bool in_dialect) {
    bool backtick = in_dialect && c.backtick;
    std::string out;
    bool plain = true;
    py::dict a = args_of(col);
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(a.ptr(), &pos, &key, &value)) {
        std::string k = py::handle(key).cast<std::string>();
        if (value == Py_None) continue;
        if (k != "this" && k != "table" && k != "db" && k != "catalog") {
            plain = false;
            break;
        }
    }
    if (plain) {
        for (const char* part : {"catalog", "db", "table", "this"}) {
            PyObject* v = PyDict_GetItemString(a.ptr(), part);
            if (!v || v == Py_None) continue;
            std::string t;
            if (PyUnicode_Check(v)) {
                t = py::handle(v).cast<std::string>();
                if (t.empty()) continue;
            } else if (c.flags(v) & F_IDENTIFIER) {
                py::handle id(v);
                py::object name = arg(id, "this");
                if (!PyUnicode_Check(name.ptr())) {
                    plain = false;
                    break;
                }
                t = name.cast<std::string>();
                if (t.empty()) continue;
                if (backtick) {
                    // Written as it is only when the dialect would not quote it.
                    bool simple = !pyx::truthy(arg(id, "quoted")) &&
                                  (c.digit_start_ok || !(t[0] >= '0' && t[0] <= '9'));
                    std::string lower = t;
                    for (auto& ch : lower) ch = char(std::tolower((unsigned char)ch));
                    if (c.reserved.count(lower)) simple = false;
                    for (char ch : t)
                        if (!(std::isalnum((unsigned char)ch) || ch == '_')) simple = false;
                    if (!simple) {
                        plain = false;
                        break;
                    }
                }
            } else {
                plain = false;
                break;
            }
            if (!out.empty()) out += '.';
            out += t;
        }
    }
    if (!plain) {
        py::object sql = in_dialect ? col.attr("sql")("dialect"_a = c.dialect, "comments"_a = false)
                                    : col.attr("sql")("comments"_a = false);
        out = sql.cast<std::string>();
    }
    erase_quotes(out);
    return out;
}

// ---- pass-through projections and marked roles --------------------------------------------------

py::object call_names(py::handle text) {
    return pyx::attr("re", "findall")(R"((?:^|(?<==))([^\s]*?)(?=\())", text);
}

namespace {

// Whether a plain (non-node) argument value, as the tree's textual form writes it, shows a name
// followed by "(" right after an "=" (or, for a named argument, right after its own "="), which
// the pass-through test reads like a node type.
bool plain_value_shows_call(PyObject* value, bool named) {
    if (PyBool_Check(value) || PyLong_Check(value)) return false;
    py::object text = PyUnicode_Check(value) ? py::reinterpret_borrow<py::object>(value)
                                             : py::str(py::handle(value));
    Py_ssize_t at = PyUnicode_FindChar(text.ptr(), '(', 0, PyUnicode_GET_LENGTH(text.ptr()), 1);
    if (at == -2) throw py::error_already_set();
    if (at < 0) return false;
    // Written as the textual form writes plain values: outer line breaks stripped, dedented.
    text = pyx::attr("textwrap", "dedent")(text.attr("strip")("\n"));
    py::object names = call_names(py::str(named ? "=" : " ") + text);
    for (auto n : names) {
        std::string s = pyx::str(n);
        if (s != "Select" && s != "Alias" && s != "Column" && s != "Identifier" && s != "DataType")
            return true;
    }
    return false;
}

// Whether a projection only passes columns through: its own type and the type of every node that
// is the direct value of a named argument (not inside a list) are among Select, Alias, Column,
// Identifier and DataType (read from the tree's textual form, where plain values such as a quoted
// name holding "(" can show such a type too). The type a node is annotated with (BigQuery's) is
// no part of what the projection does: a column passes through whatever its type, parameters
// such as NUMERIC(10, 2) included.
bool passes_through(Ctx& c, py::handle sel) {
    if (!(c.flags(sel) & F_WHITELIST)) return false;
    std::vector<py::object> stack{py::reinterpret_borrow<py::object>(sel)};
    while (!stack.empty()) {
        py::object n = stack.back();
        stack.pop_back();
        bool ok = true;
        each_child(c, n, [&](py::handle ch, PyObject*, bool in_list) {
            if (!in_list && !(c.flags(ch) & F_WHITELIST)) ok = false;
            stack.push_back(py::reinterpret_borrow<py::object>(ch));
        });
        if (!ok) return false;
        py::dict a = args_of(n);
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(a.ptr(), &pos, &key, &value)) {
            if (value == Py_None) continue;
            if (PyList_CheckExact(value)) {
                Py_ssize_t len = PyList_GET_SIZE(value);
                for (Py_ssize_t i = 0; i < len; ++i) {
                    PyObject* v = PyList_GET_ITEM(value, i);
                    if (v != Py_None && !(c.flags(v) & F_EXPR) && plain_value_shows_call(v, false))
                        return false;
                }
            } else if (!(c.flags(value) & F_EXPR) && plain_value_shows_call(value, true)) {
                return false;
            }
        }
    }
    return true;
}

// The role a node was marked with before optimization (kind mask 0 when none).
Role role_of(Ctx& c, py::handle node) {
    Role r;
    py::object meta = node.attr("_meta");
    if (meta.is_none()) return r;
    PyObject* v = PyDict_GetItemString(meta.ptr(), parse::ROLE_META_KEY);  // borrowed
    if (!v || !PyTuple_Check(v) || PyTuple_GET_SIZE(v) != 2) return r;
    r.kind = kinds_of_list(py::make_tuple(py::handle(PyTuple_GET_ITEM(v, 0))));
    PyObject* owner = PyTuple_GET_ITEM(v, 1);
    if (owner != Py_None) {
        r.owned = true;
        r.owner = text_of(c, py::handle(owner));
    }
    return r;
}

}  // namespace

Role query_role(Ctx& c, py::handle query) {
    if (query.is_none()) return {};
    Role r = role_of(c, query);
    if (r.kind || !(c.flags(query) & F_SELECT)) return r;
    // A query the optimizer wrapped around a marked one (a set operation read by IN).
    py::object from = arg(query, "from");
    if (from.is_none()) return r;
    py::object inner = arg(from, "this");
    if (!inner.is_none() && (c.flags(inner) & F_SUBQUERY)) return query_role(c, arg(inner, "this"));
    return r;
}

namespace {

// The edges of a PIVOT or UNPIVOT read through its alias: pivoted outputs depend on the
// aggregated columns and the pivot column, unpivot's value and name columns on the unpivoted
// columns, and every other column passes through from the pivoted relation.
void draw_pivot(Ctx& c, KindGraph& g, py::handle pivot, py::handle source_tree) {
    std::string alias = alias_of(c, pivot);
    py::object table = pivot.attr("parent");
    if (alias.empty() || table.is_none() || !(c.flags(table) & F_TABLE)) return;
    std::string upstream = alias_of(c, table);
    if (upstream.empty()) upstream = text_of(c, arg(table, "this"));
    std::string rel = upstream;
    erase_quotes(rel);
    bool unpivot = pyx::truthy(arg(pivot, "unpivot"));
    py::object field = arg(pivot, "field");
    std::unordered_map<std::string, std::vector<std::pair<std::string, uint8_t>>> outputs;
    std::vector<std::string> inputs;
    if (!field.is_none())
        for (auto& col : bfs(c, field))
            if ((c.flags(col) & F_COLUMN) && !(unpivot && col.is(arg(field, "this"))))
                inputs.push_back(column_text(c, col, true));
    if (unpivot) {
        // UNPIVOT (value FOR name IN (columns)): the value column carries the values unchanged.
        py::object values = arg(pivot, "expressions");
        if (!values.is_none())
            for (auto v : values)
                for (auto& in : inputs) outputs[text_of(c, arg(v, "this"))].emplace_back(in, AS_IS);
        if (!field.is_none()) {
            py::object name_col = arg(field, "this");
            if (!name_col.is_none())
                for (auto& in : inputs)
                    outputs[text_of(c, arg(name_col, "this"))].emplace_back(in, TRANSFORM);
        }
    } else {
        py::object aggs = arg(pivot, "expressions");
        if (!aggs.is_none())
            for (auto agg : aggs)
                for (auto& col : bfs(c, agg))
                    if (c.flags(col) & F_COLUMN) inputs.push_back(column_text(c, col, true));
        py::object names = arg(pivot, "columns");
        if (!names.is_none())
            for (auto n : names)
                for (auto& in : inputs) outputs[text_of(c, n)].emplace_back(in, TRANSFORM);
    }
    std::unordered_set<std::string> seen;
    for (auto& col : bfs(c, source_tree)) {
        if (!(c.flags(col) & F_COLUMN) || text_of(c, arg(col, "table")) != alias) continue;
        std::string name = text_of(c, arg(col, "this"));
        if (!seen.insert(name).second) continue;
        std::string from = alias + "." + name;
        erase_quotes(from);
        int f = g.node(from);
        auto it = outputs.find(name);
        if (it != outputs.end()) {
            for (auto& [in, kind] : it->second) g.add_edge(f, g.node(in), kind);
        } else {
            std::string to = rel + "." + name;
            erase_quotes(to);
            if (to != from) g.add_edge(f, g.node(to), AS_IS);
        }
    }
}

}  // namespace

// ---- one source
// ----------------------------------------------------------------------------------

namespace {

// The roles that the columns of one source take over: the source's own (a subquery the optimizer
// made a CTE of), and those of the sources it reads that stand for such subqueries (by alias).
struct SourceRoles {
    Role own;
    std::unordered_map<std::string, Role> read;

    // A column's role: its own mark, else that of the source it reads, else the source's own.
    Role of(Ctx& c, py::handle col) const {
        Role r = role_of(c, col);
        if (r.kind) return r;
        if (!read.empty()) {
            auto it = read.find(text_of(c, arg(col, "table")));
            if (it != read.end()) return it->second;
        }
        return own;
    }
};

SourceRoles source_roles(Ctx& c, py::handle tree, const std::vector<py::object>& scope,
                         const std::unordered_map<std::string, Role>& query_roles) {
    SourceRoles roles;
    roles.own = query_role(c, tree);
    for (auto& n : scope) {
        uint32_t f = c.flags(n);
        if (!(f & (F_TABLE | F_SUBQUERY)) || n.is(tree)) continue;
        Role r;
        if (f & F_TABLE) {
            auto it = query_roles.find(text_of(c, arg(n, "this")));
            if (it != query_roles.end()) r = it->second;
        } else {
            r = query_role(c, arg(n, "this"));
        }
        if (!r.kind) continue;
        std::string a = alias_of(c, n);
        if (a.empty() && (f & F_TABLE)) a = text_of(c, arg(n, "this"));
        if (!a.empty()) roles.read.emplace(a, r);
    }
    return roles;
}

// One column read by a clause of the source (WHERE, GROUP BY, HAVING, QUALIFY, JOIN ... ON).
struct ClauseCol {
    std::string text;
    uint8_t kind;
    bool owned;  // read for the output column `owner` alone
    std::string owner;
};

// The columns the clauses of one source read, in the order WHERE, GROUP BY, HAVING, QUALIFY,
// JOIN ... ON (each in scope order), and the columns of its named windows.
struct Clauses {
    std::vector<ClauseCol> columns;
    std::unordered_map<std::string, std::vector<py::object>> named_windows;  // their columns
};

// A named window defined from another (`w2 AS (w ROWS ...)`) reads that window's columns too, at
// any depth: each window's own columns, then those of the windows it names in turn.
void inherit_windows(std::unordered_map<std::string, std::vector<py::object>>& windows,
                     const std::unordered_map<std::string, std::string>& bases) {
    std::unordered_map<std::string, std::vector<py::object>> inherited;
    for (auto& [name, own] : windows) {
        std::unordered_set<std::string> met{name};
        std::vector<py::object> cols = own;
        for (auto b = bases.find(name); b != bases.end() && !b->second.empty();
             b = bases.find(b->second)) {
            if (!met.insert(b->second).second) break;
            auto w = windows.find(b->second);
            if (w == windows.end()) break;
            cols.insert(cols.end(), w->second.begin(), w->second.end());
        }
        if (cols.size() != own.size()) inherited.emplace(name, std::move(cols));
    }
    for (auto& [name, cols] : inherited) windows[name] = std::move(cols);
}

Clauses clause_columns(Ctx& c, const std::vector<py::object>& scope, const SourceRoles& roles) {
    std::vector<ClauseCol> wheres, groupbys, havings, qualifies, joins;
    std::unordered_map<std::string, std::string> bases;  // window -> the window it is defined from
    Clauses out;
    std::vector<py::object> qualify_clauses;
    auto column_into = [&](py::handle col, std::vector<ClauseCol>& v, uint8_t kind) {
        Role r = roles.of(c, col);
        // Inside a source that is itself a marked subquery the owner is that source's.
        bool owned = r.owned && !roles.own.kind;
        v.push_back({column_text(c, col, false), r.kind ? r.kind : kind, owned, r.owner});
    };
    auto columns_into = [&](py::handle clause, std::vector<ClauseCol>& v, uint8_t kind) {
        for (auto& col : find_all(c, clause, F_COLUMN)) column_into(col, v, kind);
    };
    for (auto& n : scope) {
        uint32_t f = c.flags(n);
        if (f & F_WHERE) columns_into(n, wheres, FILTER);
        if (f & F_HAVING) columns_into(n, havings, HAVING);
        if (f & F_QUALIFY) {
            columns_into(n, qualifies, QUALIFY);
            qualify_clauses.push_back(n);
        }
        if (f & F_GROUP) columns_into(n, groupbys, GROUP_BY);
        if (f & F_JOIN) {
            py::object on = arg(n, "on");
            if (!on.is_none()) columns_into(on, joins, JOIN_KEY);
        }
        if (f & F_WINDOW) {
            std::string wname = text_of(c, arg(n, "this"));
            if (wname.empty()) continue;
            out.named_windows[wname] = find_all(c, n, F_COLUMN);
            bases[wname] = alias_of(c, n);
        }
    }
    inherit_windows(out.named_windows, bases);
    // A QUALIFY over a named window (`qualify row_number() over w = 1`) reads that window's
    // columns.
    if (!out.named_windows.empty())
        for (auto& q : qualify_clauses)
            for (auto& w : find_all(c, q, F_WINDOW)) {
                auto it = out.named_windows.find(alias_of(c, w));
                if (it == out.named_windows.end() || it->first.empty()) continue;
                for (auto& col : it->second) column_into(col, qualifies, QUALIFY);
            }
    for (auto* v : {&wheres, &groupbys, &havings, &qualifies, &joins})
        out.columns.insert(out.columns.end(), v->begin(), v->end());
    return out;
}

// The edges of each projection of a SELECT source: from its output column to every column it
// reads, to the columns of the named windows it uses and to the clauses' columns.
void draw_projections(Ctx& c, KindGraph& g, const Source& src, const SourceRoles& roles,
                      const Clauses& clauses, const std::vector<std::string>* output_names) {
    py::object selects = arg(src.tree, "expressions");
    if (selects.is_none() || !PyList_Check(selects.ptr())) return;
    py::list sels = py::reinterpret_borrow<py::list>(selects);
    py::list left_sels;
    if (!src.leftmost.is_none() && (c.flags(src.leftmost) & F_SELECT)) {
        py::object l = arg(src.leftmost, "expressions");
        if (!l.is_none() && PyList_Check(l.ptr())) left_sels = py::reinterpret_borrow<py::list>(l);
    }

    for (size_t i = 0; i < sels.size(); ++i) {
        py::object sel = sels[i];
        // A set operation's outputs are named by its left-most branch, position by position
        // (unless the relation's own names are given).
        std::string out_name;
        if (output_names && i < output_names->size()) {
            out_name = src.name + "." + (*output_names)[i];
        } else {
            py::object named = i < left_sels.size() ? py::object(left_sels[i]) : sel;
            out_name = src.name + "." + named.attr("alias_or_name").cast<std::string>();
            erase_quotes(out_name);
        }
        std::string own_name = sel.attr("alias_or_name").cast<std::string>();
        int from = -1;
        auto edge = [&](const std::string& to, uint8_t kind) {
            if (to == out_name) return;  // never an edge from a column to itself
            if (from < 0) from = g.node(out_name);
            g.add_edge(from, g.node(to), kind);
        };
        uint8_t kind = passes_through(c, sel) ? AS_IS : TRANSFORM;
        for (auto& col : find_all(c, sel, F_COLUMN)) {
            Role r = roles.of(c, col);
            edge(column_text(c, col, true), r.kind ? r.kind : kind);
        }
        if (!clauses.named_windows.empty()) {
            for (auto& w : find_all(c, sel, F_WINDOW)) {
                auto it = clauses.named_windows.find(alias_of(c, w));
                if (it == clauses.named_windows.end() || it->first.empty()) continue;
                for (auto& col : it->second) edge(column_text(c, col, true), TRANSFORM);
            }
        }
        for (auto& cc : clauses.columns)
            if (!cc.owned || cc.owner == own_name) edge(cc.text, cc.kind);
    }
}

}  // namespace

void draw_source(Ctx& c, KindGraph& g, const Source& src,
                 const std::unordered_map<std::string, Role>& query_roles,
                 const std::vector<std::string>* output_names) {
    py::handle tree = src.tree;
    if (tree.is_none() || !(c.flags(tree) & F_QUERY)) return;

    std::vector<py::object> scope;
    walk_in_scope(c, tree, scope);
    for (auto& n : scope)
        if (c.flags(n) & F_PIVOT) draw_pivot(c, g, n, tree);
    SourceRoles roles = source_roles(c, tree, scope, query_roles);
    Clauses clauses = clause_columns(c, scope, roles);
    if (!(c.flags(tree) & F_SELECT)) return;  // only a SELECT has projections of its own
    draw_projections(c, g, src, roles, clauses, output_names);
}

}  // namespace morvalink::cli::lineage
