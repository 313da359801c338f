// Column graph of one model: its query sources, the typed edges of each source, and the splicing
// of the columns of CTEs and other intermediate queries.
#include "morvalink/cli/lineage/lineage.graph.hpp"

#include <algorithm>
#include <deque>
#include <functional>

#include "morvalink/cli/lineage/parse.hpp"

namespace morvalink::cli::lineage {

// ---- kinds ------------------------------------------------------------------------------------

static const char* const KIND_NAMES[7] = {"as_is",   "transform", "filter",  "having",
                                          "qualify", "group_by",  "join_key"};

static uint8_t kind_named(const std::string& s) {
    for (int i = 0; i < 7; ++i)
        if (s == KIND_NAMES[i]) return uint8_t(1u << i);
    return 0;
}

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

size_t KindGraph::live_nodes() const {
    return size_t(std::count(alive.begin(), alive.end(), 1));
}

// ---- classes and dialect ------------------------------------------------------------------------

// The type names that mark a projection as passing columns through unchanged.
static uint32_t whitelisted(PyTypeObject* t, uint32_t f) {
    if (!(f & F_EXPR)) return f;
    std::string n = t->tp_name;
    auto dot = n.rfind('.');
    if (dot != std::string::npos) n = n.substr(dot + 1);
    if (n == "Select" || n == "Alias" || n == "Column" || n == "Identifier" || n == "DataType")
        f |= F_WHITELIST;
    return f;
}

static pyx::TypeFlags node_flags() {
    return pyx::TypeFlags(
        "sqlglot.expressions",
        {
            {F_EXPR, "Expression"}, {F_CTE, "CTE"},         {F_WITH, "With"},
            {F_UNION, "Union"},     {F_SELECT, "Select"},   {F_SUBQUERY, "Subquery"},
            {F_TABLE, "Table"},     {F_COLUMN, "Column"},   {F_IDENTIFIER, "Identifier"},
            {F_WHERE, "Where"},     {F_HAVING, "Having"},   {F_QUALIFY, "Qualify"},
            {F_GROUP, "Group"},     {F_JOIN, "Join"},       {F_WINDOW, "Window"},
            {F_FROM, "From"},       {F_UDTF, "UDTF"},       {F_TABLEALIAS, "TableAlias"},
            {F_QUERY, "Query"},     {F_LITERAL, "Literal"}, {F_VAR, "Var"},
            {F_STAR, "Star"},       {F_NULL, "Null"},       {F_DATATYPE, "DataType"},
            {F_PIVOT, "Pivot"},
        },
        &whitelisted);
}

Ctx::Ctx(py::object dialect_) : dialect(std::move(dialect_)), types_(node_flags()) {
    py::object value = py::hasattr(dialect, "value") ? dialect.attr("value") : dialect;
    dialect_value = pyx::str(value);
    py::object d = pyx::attr("sqlglot.dialects.dialect", "Dialect").attr("get_or_raise")(dialect);
    backtick = pyx::str(d.attr("IDENTIFIER_START")) != "\"";
    digit_start_ok = pyx::truthy(d.attr("IDENTIFIERS_CAN_START_WITH_DIGIT"));
    for (auto w : d.attr("generator_class").attr("RESERVED_KEYWORDS")) reserved.insert(pyx::str(w));
}

uint32_t Ctx::flags(py::handle node) {
    return types_.of(node);
}

// ---- tree access --------------------------------------------------------------------------------

static py::dict args_of(py::handle node) {
    return node.attr("args");
}

py::object arg(py::handle node, const char* key) {
    py::dict a = args_of(node);
    PyObject* v = PyDict_GetItemString(a.ptr(), key);  // borrowed
    return v ? py::reinterpret_borrow<py::object>(v) : py::none();
}

std::string text_of(Ctx& c, py::handle field) {
    if (field.is_none()) return "";
    if (PyUnicode_Check(field.ptr())) return field.cast<std::string>();
    uint32_t f = c.flags(field);
    if (f & (F_IDENTIFIER | F_LITERAL | F_VAR)) {
        py::object t = arg(field, "this");
        return PyUnicode_Check(t.ptr()) ? t.cast<std::string>() : pyx::str(t);
    }
    if (f & F_STAR) return "*";
    if (f & F_NULL) return "NULL";
    return "";
}

std::string alias_of(Ctx& c, py::handle node) {
    py::object a = arg(node, "alias");
    if (!a.is_none() && !PyUnicode_Check(a.ptr()) && (c.flags(a) & F_TABLEALIAS))
        return text_of(c, arg(a, "this"));
    return text_of(c, a);
}

// The children of a node in the library's order (iter_expressions), with their argument key and
// whether they sit in a list.
template <class F>
static void each_child(Ctx& c, py::handle node, F&& fn) {
    py::dict a = args_of(node);
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(a.ptr(), &pos, &key, &value)) {
        if (PyList_CheckExact(value)) {
            Py_ssize_t n = PyList_GET_SIZE(value);
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject* v = PyList_GET_ITEM(value, i);
                if (c.flags(v) & F_EXPR) fn(py::handle(v), key, true);
            }
        } else if (c.flags(value) & F_EXPR) {
            fn(py::handle(value), key, false);
        }
    }
}

std::vector<py::object> bfs(Ctx& c, py::handle root) {
    std::vector<py::object> out;
    out.push_back(py::reinterpret_borrow<py::object>(root));
    for (size_t i = 0; i < out.size(); ++i) {
        py::object n = out[i];
        each_child(c, n, [&](py::handle ch, PyObject*, bool) {
            out.push_back(py::reinterpret_borrow<py::object>(ch));
        });
    }
    return out;
}

static std::vector<py::object> find_all(Ctx& c, py::handle root, uint32_t flag) {
    std::vector<py::object> out;
    for (auto& n : bfs(c, root))
        if (c.flags(n) & flag) out.push_back(n);
    return out;
}

static bool is_derived_table(Ctx& c, py::handle node) {
    if (!(c.flags(node) & F_SUBQUERY)) return false;
    if (!alias_of(c, node).empty()) return true;
    py::object t = arg(node, "this");
    return !t.is_none() && (c.flags(t) & (F_SELECT | F_UNION));
}

// The nodes of one scope, breadth first, stopping where child scopes begin (CTEs, derived tables,
// nested queries), as the library's walk_in_scope does.
static void walk_in_scope(Ctx& c, py::handle expression, std::vector<py::object>& out) {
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

// ---- column texts -------------------------------------------------------------------------------

static void erase_quotes(std::string& s) {
    s.erase(std::remove(s.begin(), s.end(), '"'), s.end());
}

// The column's SQL text (in the dialect, or in the library's default form) with every double
// quote removed. Plain identifiers are written here; anything else is left to the library.
static std::string column_text(Ctx& c, py::handle col, bool in_dialect) {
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

// ---- sources ------------------------------------------------------------------------------------

// A parenthesised query without an alias stands for the query inside it.
static py::object unwrap(Ctx& c, py::object node) {
    while (!node.is_none() && (c.flags(node) & F_SUBQUERY) && alias_of(c, node).empty()) {
        py::object inner = arg(node, "this");
        if (inner.is_none() || !(c.flags(inner) & (F_SELECT | F_UNION | F_SUBQUERY))) break;
        node = inner;
    }
    return node;
}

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

// ---- typed edges of one source ------------------------------------------------------------------

py::object call_names(py::handle text) {
    return pyx::attr("re", "findall")(R"((?:^|(?<==))([^\s]*?)(?=\())", text);
}

// Whether a plain (non-node) argument value, as the tree's textual form writes it, shows a name
// followed by "(" right after an "=" (or, for a named argument, right after its own "="), which
// the pass-through test reads like a node type.
static bool plain_value_shows_call(PyObject* value, bool named) {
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
// name holding "(" can show such a type too).
static bool passes_through(Ctx& c, py::handle sel) {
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
        if (!(c.flags(n) & F_DATATYPE)) {
            py::object t = n.attr("_type");
            if (!t.is_none() && !(c.flags(t) & F_WHITELIST)) return false;
            if (!t.is_none()) stack.push_back(t);
        }
    }
    return true;
}

// The role a node was marked with before optimization (kind mask 0 when none).
static Role role_of(Ctx& c, py::handle node) {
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

// The edges of a PIVOT or UNPIVOT read through its alias: pivoted outputs depend on the
// aggregated columns and the pivot column, unpivot's value and name columns on the unpivoted
// columns, and every other column passes through from the pivoted relation.
static void draw_pivot(Ctx& c, KindGraph& g, py::handle pivot, py::handle source_tree) {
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

void draw_source(Ctx& c, KindGraph& g, const Source& src,
                 const std::unordered_map<std::string, Role>& query_roles,
                 const std::vector<std::string>* output_names) {
    py::handle tree = src.tree;
    if (tree.is_none() || !(c.flags(tree) & F_QUERY)) return;

    std::vector<py::object> scope;
    walk_in_scope(c, tree, scope);

    // The role of the source itself (a subquery the optimizer made a CTE of), and of the sources
    // it reads that stand for such subqueries: their columns keep the subquery's role.
    Role own = query_role(c, tree);
    std::unordered_map<std::string, Role> read_roles;
    for (auto& n : scope) {
        uint32_t f = c.flags(n);
        if (f & F_PIVOT) draw_pivot(c, g, n, tree);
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
        if (!a.empty()) read_roles.emplace(a, r);
    }
    auto role_for = [&](py::handle col) {
        Role r = role_of(c, col);
        if (r.kind) return r;
        if (!read_roles.empty()) {
            auto it = read_roles.find(text_of(c, arg(col, "table")));
            if (it != read_roles.end()) return it->second;
        }
        return own;
    };

    struct ClauseCol {
        std::string text;
        uint8_t kind;
        bool owned;
        std::string owner;
    };
    std::vector<ClauseCol> wheres, groupbys, havings, qualifies, joins;
    std::unordered_map<std::string, std::vector<std::string>> named_windows;
    auto columns_into = [&](py::handle clause, std::vector<ClauseCol>& v, uint8_t kind) {
        for (auto& col : find_all(c, clause, F_COLUMN)) {
            Role r = role_for(col);
            // Inside a source that is itself a marked subquery the owner is that source's.
            bool owned = r.owned && !own.kind;
            v.push_back({column_text(c, col, false), r.kind ? r.kind : kind, owned, r.owner});
        }
    };
    for (auto& n : scope) {
        uint32_t f = c.flags(n);
        if (f & F_WHERE) columns_into(n, wheres, FILTER);
        if (f & F_HAVING) columns_into(n, havings, HAVING);
        if (f & F_QUALIFY) columns_into(n, qualifies, QUALIFY);
        if (f & F_GROUP) columns_into(n, groupbys, GROUP_BY);
        if (f & F_JOIN) {
            py::object on = arg(n, "on");
            if (!on.is_none()) columns_into(on, joins, JOIN_KEY);
        }
        if (f & F_WINDOW) {
            std::string wname = text_of(c, arg(n, "this"));
            if (wname.empty()) continue;
            std::vector<std::string> cols;
            for (auto& col : find_all(c, n, F_COLUMN)) cols.push_back(column_text(c, col, true));
            named_windows[wname] = std::move(cols);
        }
    }
    std::vector<ClauseCol> non_select;
    for (auto* v : {&wheres, &groupbys, &havings, &qualifies, &joins})
        non_select.insert(non_select.end(), v->begin(), v->end());

    if (!(c.flags(tree) & F_SELECT)) return;  // only a SELECT has projections of its own
    py::object selects = arg(tree, "expressions");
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
            Role r = role_for(col);
            edge(column_text(c, col, true), r.kind ? r.kind : kind);
        }
        if (!named_windows.empty()) {
            for (auto& w : find_all(c, sel, F_WINDOW)) {
                auto it = named_windows.find(alias_of(c, w));
                if (it == named_windows.end() || it->first.empty()) continue;
                for (auto& t : it->second) edge(t, TRANSFORM);
            }
        }
        for (auto& cc : non_select)
            if (!cc.owned || cc.owner == own_name) edge(cc.text, cc.kind);
    }
}

// ---- the model step -----------------------------------------------------------------------------

static void normalise_aliases(Ctx& c, std::vector<Source>& sources,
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

// The output names of the model's final projection as its projections give them (a set
// operation's by its left-most branch).
static std::vector<std::string> projected_names(Ctx& c, const std::vector<Source>& main) {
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

ModelGraph model_graph(Ctx& c, const std::string& model_name, py::handle tree,
                       const std::unordered_set<std::string>& table_nodes,
                       const std::vector<std::string>* catalog_columns) {
    ModelGraph res;
    std::vector<Source> sources;
    std::vector<py::object> ctes;
    std::unordered_set<std::string> cte_names;
    for (auto& n : bfs(c, tree)) {
        uint32_t f = c.flags(n);
        if (f & F_CTE) {
            ctes.push_back(n);
            cte_names.insert(alias_of(c, n));
        } else if ((f & F_TABLE) && (c.flags(arg(n, "this")) & F_IDENTIFIER)) {
            res.tables_read.push_back(text_of(c, arg(n, "this")));
        }
    }
    // Tables named like a CTE of the model read that CTE.
    res.tables_read.erase(std::remove_if(res.tables_read.begin(), res.tables_read.end(),
                                         [&](const std::string& t) { return cte_names.count(t); }),
                          res.tables_read.end());
    for (auto& cte : ctes) {
        auto more = union_sources(c, cte, std::nullopt);
        sources.insert(sources.end(), more.begin(), more.end());
        cte.attr("pop")();
    }
    for (auto& w : find_all(c, tree, F_WITH)) w.attr("pop")();
    auto main = union_sources(c, tree, model_name);
    sources.insert(sources.end(), main.begin(), main.end());
    std::vector<std::string> output_names =
        output_column_names(projected_names(c, main), catalog_columns);

    normalise_aliases(c, sources, table_nodes);

    // The CTEs the optimizer made of subqueries keep the role of the subquery.
    std::unordered_map<std::string, Role> query_roles;
    for (auto& src : sources) {
        Role r = query_role(c, src.tree);
        if (r.kind) query_roles.emplace(src.name, r);
    }

    KindGraph& g = res.g;
    for (auto& src : sources)
        draw_source(c, g, src, query_roles,
                    src.name == model_name && !output_names.empty() ? &output_names : nullptr);

    // Unqualified columns go; columns of CTEs and other intermediate queries are spliced out.
    std::vector<int> inter;
    for (int n = 0; n < int(g.names.size()); ++n) {
        if (!g.alive[n]) continue;
        if (g.names[n].find('.') == std::string::npos)
            g.remove(n);
        else if (g.names[n].find(parse::SEPARATOR) == std::string::npos)
            inter.push_back(n);
    }
    std::unordered_set<int> inter_set(inter.begin(), inter.end());

    // Topological order of the intermediate columns (outputs first); a cycle stops the model.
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
    if (order.size() != inter.size()) {
        // Name the cycle as the graph library finds it on the intermediate columns.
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
        res.cycle = nx.attr("find_cycle")(sub);
        return res;
    }
    for (int n : order) {
        std::vector<std::pair<int, uint8_t>> preds(g.in[n].begin(), g.in[n].end());
        std::vector<std::pair<int, uint8_t>> succs(g.out[n].begin(), g.out[n].end());
        for (auto& [a, ka] : preds)
            for (auto& [b, kb] : succs)
                if (a != b) g.add_edge(a, b, compose_kinds(kb, ka));
        g.remove(n);
    }
    return res;
}

}  // namespace morvalink::cli::lineage
