// Walks over the SQL library's syntax trees (sqlglot expressions): class tests by bit flag, a
// node's arguments and children in the library's order, breadth-first walks and name texts.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "pyx/pyx.hpp"

namespace pyx::sqltree {

// ---- node classes ------------------------------------------------------------------------------

// One bit per class of sqlglot.expressions that the walks test; a node has the bit of every
// class it is an instance of.
enum Flag : uint32_t {
    F_EXPR = 1u << 0,
    F_CTE = 1u << 1,
    F_WITH = 1u << 2,
    F_UNION = 1u << 3,
    F_SELECT = 1u << 4,
    F_SUBQUERY = 1u << 5,
    F_TABLE = 1u << 6,
    F_COLUMN = 1u << 7,
    F_IDENTIFIER = 1u << 8,
    F_WHERE = 1u << 9,
    F_HAVING = 1u << 10,
    F_QUALIFY = 1u << 11,
    F_GROUP = 1u << 12,
    F_JOIN = 1u << 13,
    F_WINDOW = 1u << 14,
    F_FROM = 1u << 15,
    F_UDTF = 1u << 16,
    F_TABLEALIAS = 1u << 17,
    F_QUERY = 1u << 18,
    F_LITERAL = 1u << 19,
    F_VAR = 1u << 20,
    F_STAR = 1u << 21,
    F_NULL = 1u << 22,
    F_DATATYPE = 1u << 23,
    F_PIVOT = 1u << 24,
    F_ALIAS = 1u << 25,
    F_ANONYMOUS = 1u << 26,  // a call of a function the library does not know (COLUMNS, ...)
    F_AGGFUNC = 1u << 27,
    F_NAME_PATTERN = 1u << 28,  // LIKE, ILIKE, GLOB, SIMILAR TO (a star's pattern takes them)
    F_BINDING = 1u << 29,       // a lambda or a list comprehension (it binds variables)
};
// The first bit that no class takes (it and the bits above it are free for a caller's refine
// function).
inline constexpr uint32_t F_FREE = 1u << 30;

// The class tests of one walk or one run of walks: each node type is tested once (the library's
// classes are looked up when it is built, so build it where sqlglot may be imported).
class Nodes {
  public:
    explicit Nodes(pyx::TypeFlags::Refine refine = nullptr)
        : types_("sqlglot.expressions",
                 {
                     {F_EXPR, "Expression"},
                     {F_CTE, "CTE"},
                     {F_WITH, "With"},
                     {F_UNION, "Union"},
                     {F_SELECT, "Select"},
                     {F_SUBQUERY, "Subquery"},
                     {F_TABLE, "Table"},
                     {F_COLUMN, "Column"},
                     {F_IDENTIFIER, "Identifier"},
                     {F_WHERE, "Where"},
                     {F_HAVING, "Having"},
                     {F_QUALIFY, "Qualify"},
                     {F_GROUP, "Group"},
                     {F_JOIN, "Join"},
                     {F_WINDOW, "Window"},
                     {F_FROM, "From"},
                     {F_UDTF, "UDTF"},
                     {F_TABLEALIAS, "TableAlias"},
                     {F_QUERY, "Query"},
                     {F_LITERAL, "Literal"},
                     {F_VAR, "Var"},
                     {F_STAR, "Star"},
                     {F_NULL, "Null"},
                     {F_DATATYPE, "DataType"},
                     {F_PIVOT, "Pivot"},
                     {F_ALIAS, "Alias"},
                     {F_ANONYMOUS, "Anonymous"},
                     {F_AGGFUNC, "AggFunc"},
                     {F_NAME_PATTERN, "Like"},
                     {F_NAME_PATTERN, "ILike"},
                     {F_NAME_PATTERN, "Glob"},
                     {F_NAME_PATTERN, "SimilarTo"},
                     {F_BINDING, "Lambda"},
                     {F_BINDING, "Comprehension"},
                 },
                 refine) {}

    uint32_t flags(py::handle node) { return types_.of(node); }

  private:
    pyx::TypeFlags types_;
};

// The class `name` of sqlglot.expressions.
inline py::object expression_class(const char* name) {
    return pyx::attr("sqlglot.expressions", name);
}

// ---- arguments and children --------------------------------------------------------------------

inline py::dict args_of(py::handle node) {
    return node.attr("args");
}

// args[key] of a node, or None.
inline py::object arg(py::handle node, const char* key) {
    py::dict a = args_of(node);
    PyObject* v = PyDict_GetItemString(a.ptr(), key);  // borrowed
    return v ? py::reinterpret_borrow<py::object>(v) : py::none();
}

// Calls fn(child, key, in_list) for the children of a node in the library's order
// (iter_expressions): every expression among its arguments, with its argument key and whether it
// sits in a list.
template <class F>
void each_child(Nodes& c, py::handle node, F&& fn) {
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

// Whether an argument key (a str) is `name`.
inline bool key_is(PyObject* key, const char* name) {
    return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
}

// Every node of the tree in the library's breadth-first order (the root first).
inline std::vector<py::object> bfs(Nodes& c, py::handle root) {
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

// The nodes of the tree that have `flag`, in breadth-first order (the library's find_all).
inline std::vector<py::object> find_all(Nodes& c, py::handle root, uint32_t flag) {
    std::vector<py::object> out;
    for (auto& n : bfs(c, root))
        if (c.flags(n) & flag) out.push_back(n);
    return out;
}

// ---- names -------------------------------------------------------------------------------------

// Expression.text(key) of the node holding `field`, as the library gives it.
inline std::string text_of(Nodes& c, py::handle field) {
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

// Expression.alias as the library gives it.
inline std::string alias_of(Nodes& c, py::handle node) {
    py::object a = arg(node, "alias");
    if (!a.is_none() && !PyUnicode_Check(a.ptr()) && (c.flags(a) & F_TABLEALIAS))
        return text_of(c, arg(a, "this"));
    return text_of(c, a);
}

// ---- sources of a query -------------------------------------------------------------------

// The sources of a SELECT's own (its FROM clause, joins and LATERAL VIEWs), in that order.
inline std::vector<py::object> query_sources(Nodes& c, py::handle select) {
    std::vector<py::object> sources;
    py::object from = arg(select, "from");
    if (!from.is_none()) sources.push_back(arg(from, "this"));
    for (const char* key : {"joins", "laterals"}) {
        py::object list = arg(select, key);
        if (list.is_none() || !PyList_Check(list.ptr())) continue;
        for (auto item : list)
            sources.push_back((c.flags(item) & F_JOIN) ? arg(item, "this")
                                                       : py::reinterpret_borrow<py::object>(item));
    }
    return sources;
}

// The name a source goes by in its query: its alias, else a table's name (else empty).
inline std::string source_name(Nodes& c, py::handle source) {
    if (source.is_none()) return "";
    std::string a = alias_of(c, source);
    if (a.empty() && (c.flags(source) & F_TABLE)) a = text_of(c, arg(source, "this"));
    return a;
}

// Whether a SELECT has a source of its own named `name` (its alias, or a table's name).
inline bool names_source(Nodes& c, py::handle select, const std::string& name) {
    for (auto& source : query_sources(c, select))
        if (!source.is_none() && source_name(c, source) == name) return true;
    return false;
}

// Calls fn(column) for every column within reach of the source `name` of the query `select`:
// its own and those of its subqueries, except subqueries that have a source of that name of
// their own. The walk does not enter `skip` (a node of the query, or None).
template <class F>
void each_column_in_reach(Nodes& c, py::handle select, const std::string& name, py::handle skip,
                          F&& fn) {
    std::vector<py::object> stack{py::reinterpret_borrow<py::object>(select)};
    while (!stack.empty()) {
        py::object n = stack.back();
        stack.pop_back();
        uint32_t f = c.flags(n);
        if ((f & F_SELECT) && !n.is(select) && names_source(c, n, name)) continue;
        if (f & F_COLUMN) {
            fn(n);
            continue;
        }
        if (n.is(skip)) continue;
        each_child(c, n, [&](py::handle ch, PyObject*, bool) {
            stack.push_back(py::reinterpret_borrow<py::object>(ch));
        });
    }
}

// ---- star forms
// ----------------------------------------------------------------------------------

// Whether `node` is a star (`*`, or a relation's `t.*`): its Star node and the relation it names
// ("" for every relation of the query) go to `star` and `table`.
inline bool star_of(Nodes& c, py::handle node, py::object& star, std::string& table) {
    if (node.is_none()) return false;
    uint32_t f = c.flags(node);
    if (f & F_STAR) {
        star = py::reinterpret_borrow<py::object>(node);
        table.clear();
        return true;
    }
    if (!(f & F_COLUMN)) return false;
    py::object inner = arg(node, "this");
    if (inner.is_none() || !(c.flags(inner) & F_STAR)) return false;
    star = inner;
    table = text_of(c, arg(node, "table"));
    return true;
}

// Whether a Star node carries a modifier: EXCLUDE (EXCEPT), REPLACE or RENAME.
inline bool has_star_modifier(py::handle star) {
    for (const char* key : {"except", "replace", "rename"}) {
        if (pyx::truthy(arg(star, key))) return true;
    }
    return false;
}

// Whether a projection is a star with a modifier, or a star's LIKE, ILIKE, GLOB or SIMILAR TO
// (NOT LIKE and the like included): a star form beyond the plain `*` and `t.*`. `not_cls` is the
// library's Not.
inline bool is_star_form(Nodes& c, py::handle projection, py::handle not_cls) {
    py::object node = py::reinterpret_borrow<py::object>(projection);
    if (py::isinstance(node, not_cls)) node = arg(node, "this");
    if (node.is_none()) return false;
    py::object star;
    std::string table;
    if (c.flags(node) & F_NAME_PATTERN) return star_of(c, arg(node, "this"), star, table);
    return star_of(c, node, star, table) && has_star_modifier(star);
}

// Whether a Join node is a NATURAL JOIN.
inline bool is_natural_join(Nodes& c, py::handle join) {
    std::string method = text_of(c, arg(join, "method"));
    for (auto& ch : method) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return method == "natural";
}

// Whether `node` is a call of DuckDB's COLUMNS (a function the library does not know).
inline bool is_columns_call(Nodes& c, py::handle node) {
    if (!(c.flags(node) & F_ANONYMOUS)) return false;
    std::string name = text_of(c, arg(node, "this"));
    for (auto& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return name == "columns";
}

}  // namespace pyx::sqltree
