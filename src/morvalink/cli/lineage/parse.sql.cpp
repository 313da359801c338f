// Per-model SQL processing of the lineage preparation: relation-name rewriting, parsing,
// qualification and optimization with sqlglot, their error records, and the tree helpers.
#include "morvalink/cli/lineage/parse.sql.hpp"

#include <Python.h>

#include <algorithm>
#include <deque>
#include <unordered_set>

namespace morvalink::cli::lineage::parse {

namespace {

py::object exp_class(const char* name) {
    return pyx::attr("sqlglot.expressions", name);
}

bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// UTF-8 view of a str (the buffer is cached inside the str object); false when it has none
// (lone surrogates).
bool utf8_view(py::handle s, std::string_view& out) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (data == nullptr) {
        // Only "no UTF-8 form" (lone surrogates, or not a str) falls back to the slow path.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError) &&
            !PyErr_ExceptionMatches(PyExc_TypeError))
            throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    out = std::string_view(data, static_cast<size_t>(size));
    return true;
}

py::object error_types() {
    return pyx::attr("morvalink.cli.lib.errors", "MorvalinkErrorType");
}

// A new MorvalinkCliError for the model `k`, with its SQL context attached.
void append_record(py::list errors, py::handle error_type, py::handle node_lookup_inv, py::handle k,
                   py::handle v_new, py::handle dialect, py::handle msg, py::handle func_rules) {
    py::object node_id = node_lookup_inv.attr("__getitem__")(k);
    if (!pyx::truthy(node_id)) node_id = py::str("");
    py::object error = pyx::attr("morvalink.cli.lib.errors", "MorvalinkCliError")(
        "node_id"_a = node_id, "type"_a = error_type, "msg"_a = msg, "dialect"_a = dialect);
    error.attr("attach_context")("sql"_a = v_new, "func_rules"_a = func_rules);
    errors.append(error);
}

// ---- node transforms and tree helpers -----------------------------------------------------

py::object unquote_identifier(py::object node) {
    py::object identifier = exp_class("Identifier");
    if (!is_instance(node, identifier)) return node;
    return identifier("this"_a = node.attr("name"), "quoted"_a = false);
}

py::object unquote_table_identifier(py::object node) {
    py::object identifier = exp_class("Identifier");
    if (!is_instance(node, identifier)) return node;
    py::object parent = node.attr("parent");
    if (parent.is_none() || !is_instance(parent, exp_class("Table"))) return node;
    return identifier("this"_a = node.attr("name"), "quoted"_a = false);
}

py::object remove_comments(py::object node) {
    node.attr("comments") = py::none();
    return node;
}

void adj_sqlglot_transform(py::object ast_, py::object transform_func) {
    if (ast_.is_none()) return;
    ast_.attr("transform")(transform_func, "copy"_a = false);
}

// Comments cleared on every node of a tree (the same as transforming it with remove_comments,
// without rebuilding anything).
void clear_comments(py::handle tree) {
    for (py::handle node : tree.attr("walk")()) {
        if (!node.attr("comments").is_none()) node.attr("comments") = py::none();
    }
}

// The distinct names of the tree's tables that hold the separator.
py::set separated_table_names(py::handle parsed_sql) {
    py::set relevant;
    py::str separator(SEPARATOR);
    for (py::handle table : parsed_sql.attr("find_all")(exp_class("Table"))) {
        py::object name = table.attr("name");
        int has = PySequence_Contains(name.ptr(), separator.ptr());
        if (has < 0) throw py::error_already_set();
        if (has == 1) relevant.add(name);
    }
    return relevant;
}

py::dict filter_schema(py::handle parsed_sql, py::handle schema) {
    py::set relevant = separated_table_names(parsed_sql);
    py::dict out;
    if (relevant.empty()) return out;
    for (auto item : py::reinterpret_borrow<py::dict>(schema)) {
        if (relevant.contains(item.first)) out[item.first] = item.second;
    }
    return out;
}

// filter_schema with the schema's positions known (name -> index in the schema's order): the
// tree's few relation names are looked up instead of walking the whole schema for every model.
py::dict filter_schema_indexed(py::handle parsed_sql, py::handle schema, py::handle positions) {
    py::set relevant = separated_table_names(parsed_sql);
    std::vector<std::pair<long, py::object>> found;
    py::dict schema_dict = py::reinterpret_borrow<py::dict>(schema);
    py::dict position_dict = py::reinterpret_borrow<py::dict>(positions);
    for (py::handle name : relevant) {
        if (position_dict.contains(name))
            found.emplace_back(position_dict[name].cast<long>(),
                               py::reinterpret_borrow<py::object>(name));
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    py::dict out;
    for (const auto& [pos, name] : found) out[name] = schema_dict[name];
    return out;
}

py::tuple get_parents(py::tuple tpl) {
    py::list nodes(tpl);
    py::object last = tpl[tpl.size() - 1];
    for (py::object p = last.attr("parent"); !p.is_none(); p = p.attr("parent")) nodes.append(p);
    return py::tuple(nodes);
}

py::object get_lowest_cte(py::tuple tpl) {
    py::object cte = exp_class("CTE");
    for (py::handle node : get_parents(tpl)) {
        if (is_instance(node, cte)) return node.attr("alias");
    }
    return py::none();
}

// The alias of the CTE nearest above `node`, or "" (a walk up the parents, no tuple).
std::string lowest_cte_name(py::handle node, py::handle cte_cls) {
    for (py::object n = py::reinterpret_borrow<py::object>(node); !n.is_none();
         n = n.attr("parent")) {
        if (is_instance(n, cte_cls)) return pyx::str(n.attr("alias"));
    }
    return "";
}

// ---- qualification and optimization ------------------------------------------------------

// Whether a column is one of the names an UNPIVOT gives its value and name columns
// (`UNPIVOT (value FOR name IN (...))`): it names an output, it reads nothing.
bool names_unpivot_output(py::handle column) {
    py::object pivot_cls = exp_class("Pivot");
    py::object parent = column.attr("parent");
    if (parent.is_none()) return false;
    if (is_instance(parent, exp_class("In"))) {
        py::object field_of = parent.attr("parent");
        if (!py::object(parent.attr("this")).is(column) || field_of.is_none() ||
            !is_instance(field_of, pivot_cls))
            return false;
        parent = field_of;
    } else if (!is_instance(parent, pivot_cls)) {
        return false;
    }
    return pyx::truthy(parent.attr("args").attr("get")("unpivot"));
}

py::list validate_qualify_columns_errors(py::handle expression) {
    py::list errors;
    py::object select = exp_class("Select");
    py::object cte = exp_class("CTE");
    py::object optimize_error = pyx::attr("sqlglot.errors", "OptimizeError");
    auto column_text = [](py::handle column) {
        return pyx::str(column.attr("sql")("comments"_a = false));
    };
    for (py::handle scope : pyx::attr("sqlglot.optimizer.scope", "traverse_scope")(expression)) {
        if (!is_instance(scope.attr("expression"), select)) continue;
        py::object external = scope.attr("external_columns");
        if (pyx::truthy(external) && !pyx::truthy(scope.attr("is_correlated_subquery")) &&
            !pyx::truthy(scope.attr("pivots"))) {
            for (py::handle column : external) {
                std::string name = lowest_cte_name(column, cte);
                std::string msg =
                    "Column '" + column_text(column) + "' could not be resolved" +
                    (name.empty() ? std::string(" in main clause") : " in cte: '" + name + "'") +
                    ". Please qualify this column.";
                errors.append(optimize_error(msg));
            }
        }
        for (py::handle column : scope.attr("unqualified_columns")) {
            if (names_unpivot_output(column)) continue;
            std::string name = lowest_cte_name(column, cte);
            std::string msg =
                "Ambiguous column '" + column_text(column) + "' " +
                (name.empty() ? std::string("in main clause") : "in cte: '" + name + "'") +
                ". Please qualify this column.";
            errors.append(optimize_error(msg));
        }
    }
    return errors;
}

// True when every column of the tree carries a qualifier that names a FROM or JOIN source of
// its nearest enclosing SELECT (and no SELECT names two sources alike). Such a tree has neither
// unqualified nor external columns in any scope, so the scope-by-scope check can only come back
// empty; anything else (correlated subqueries, lateral sources, set-operation clauses, ...)
// goes to the full check.
bool columns_plainly_resolved(py::handle tree) {
    py::object expression_cls = exp_class("Expression");
    PyObject* select_cls = exp_class("Select").ptr();
    PyObject* column_cls = exp_class("Column").ptr();
    py::str args_key("args");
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
        py::dict args = node.attr(args_key);
        for (auto item : args) {
            py::handle value = item.second;
            if (PyList_Check(value.ptr())) {
                for (py::handle child : value)
                    if (is_instance(child, expression_cls))
                        stack.emplace_back(py::reinterpret_borrow<py::object>(child), scope);
            } else if (!value.is_none() && is_instance(value, expression_cls)) {
                stack.emplace_back(py::reinterpret_borrow<py::object>(value), scope);
            }
        }
    }
    return true;
}

py::tuple qualify_sql_item(py::object ast_, py::object filtered_schema, py::object dialect) {
    py::object qualify = pyx::attr("sqlglot.optimizer.qualify", "qualify");
    py::object qualified =
        qualify(ast_, "dialect"_a = dialect, "schema"_a = filtered_schema,
                "validate_qualify_columns"_a = false, "quote_identifiers"_a = false,
                "identify"_a = false, "infer_schema"_a = true);
    py::list qualification_errors = columns_plainly_resolved(qualified)
                                        ? py::list()
                                        : validate_qualify_columns_errors(qualified);
    if (!qualification_errors.empty()) {
        qualified =
            qualify(qualified, "dialect"_a = dialect, "validate_qualify_columns"_a = false,
                    "quote_identifiers"_a = false, "identify"_a = false, "infer_schema"_a = true);
        qualification_errors = validate_qualify_columns_errors(qualified);
    }
    return py::make_tuple(qualified, qualification_errors);
}

py::list process_qualification_errors(py::list errors, py::iterable qualification_errors_it,
                                      py::object k, py::object v_new, py::object dialect,
                                      py::object func_rules, py::object node_lookup_inv) {
    py::object optimize_error = error_types().attr("OPTIMIZE_ERROR");
    for (py::handle e : qualification_errors_it) {
        append_record(errors, optimize_error, node_lookup_inv, k, v_new, dialect, py::str(e),
                      func_rules);
    }
    return errors;
}

void build_cli_error(py::list errors, py::object error_type, py::object node_lookup_inv,
                     py::object k, py::object v_new, py::object dialect, py::object e,
                     py::object func_rules) {
    append_record(errors, error_type, node_lookup_inv, k, v_new, dialect, py::str(e), func_rules);
}

namespace {

// Node classes of the walks below, by type, cached per walk.
struct TypeCache {
    enum : uint32_t {
        EXPR = 1,
        COLUMN = 2,
        SELECT = 4,
        UNION = 8,
        SUBQUERY = 16,
        CTE = 32,
        FROM = 64,
        JOIN = 128,
        TABLE = 256,
        IDENTIFIER = 512,
        TABLE_ALIAS = 1024,
    };
    pyx::TypeFlags types{"sqlglot.expressions",
                         {{EXPR, "Expression"},
                          {COLUMN, "Column"},
                          {SELECT, "Select"},
                          {UNION, "Union"},
                          {SUBQUERY, "Subquery"},
                          {CTE, "CTE"},
                          {FROM, "From"},
                          {JOIN, "Join"},
                          {TABLE, "Table"},
                          {IDENTIFIER, "Identifier"},
                          {TABLE_ALIAS, "TableAlias"}}};

    uint32_t of(PyObject* o) { return types.of(Py_TYPE(o)); }

    // Calls fn(key, child) for every expression among the node's arguments, in order.
    template <class F>
    void each_child(PyObject* node, F&& fn) {
        py::object args = py::reinterpret_borrow<py::object>(node).attr("args");
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(args.ptr(), &pos, &key, &value)) {
            if (PyList_Check(value)) {
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
                    PyObject* v = PyList_GET_ITEM(value, i);
                    if (of(v) & EXPR) fn(key, v);
                }
            } else if (value != Py_None && (of(value) & EXPR)) {
                fn(key, value);
            }
        }
    }

    // args[key] of a node (borrowed), or nullptr.
    static PyObject* arg(PyObject* node, const char* key) {
        py::object args = py::reinterpret_borrow<py::object>(node).attr("args");
        PyObject* v = PyDict_GetItemString(args.ptr(), key);
        return v == Py_None ? nullptr : v;
    }

    // The text of a name argument (a str, an Identifier, a TableAlias), or "".
    std::string name_of(PyObject* v) {
        if (!v) return "";
        if (PyUnicode_Check(v)) return py::handle(v).cast<std::string>();
        uint32_t f = of(v);
        if (f & TABLE_ALIAS) return name_of(arg(v, "this"));
        if (f & IDENTIFIER) {
            PyObject* t = arg(v, "this");
            return t && PyUnicode_Check(t) ? py::handle(t).cast<std::string>() : "";
        }
        return "";
    }
};

bool key_is(PyObject* key, const char* name) {
    return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
}

// Marks the role each column plays in the query as written, before the optimizer rewrites it:
// every column read by a WHERE, HAVING or QUALIFY clause or a JOIN's ON condition (subqueries
// inside them included) is that clause's kind, and a subquery standing in a projection is a
// "transform" input of that projection's output column alone. The queries of such subqueries
// are marked too, so that the joins and CTEs the optimizer makes of them keep the role. The
// outermost role wins. Stored under the meta key ROLE_META_KEY as (kind, owner or None).
struct RoleMarker {
    TypeCache tc;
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

    void mark(PyObject* node, py::handle role) {
        py::reinterpret_borrow<py::object>(node).attr("meta")[key] = role;
    }

    py::object resolve(const Pending& p) {
        if (p.role) return py::reinterpret_borrow<py::object>(p.role);
        return py::make_tuple(
            "transform", py::reinterpret_borrow<py::object>(p.projection).attr("alias_or_name"));
    }

    void walk(PyObject* node, py::object role, Pending pending) {
        uint32_t f = tc.of(node);
        bool is_query = f & (TypeCache::SELECT | TypeCache::UNION);
        bool is_subquery = f & TypeCache::SUBQUERY;
        if (!role.is_none() && (is_query || is_subquery || (f & TypeCache::COLUMN)))
            mark(node, role);
        if (f & TypeCache::CTE) {
            if (PyObject* body = TypeCache::arg(node, "this")) walk(body, py::none(), {});
            return;
        }
        if (role.is_none() && is_subquery) {
            py::object parent = py::reinterpret_borrow<py::object>(node).attr("parent");
            if (!parent.is_none() && (tc.of(parent.ptr()) & (TypeCache::FROM | TypeCache::JOIN)))
                pending = {};  // a derived table is a source of its own
        }
        if (role.is_none() && (pending.role || pending.projection) && (is_query || is_subquery)) {
            role = resolve(pending);
            mark(node, role);
        }
        bool at_select = f & TypeCache::SELECT, at_join = f & TypeCache::JOIN;
        tc.each_child(node, [&](PyObject* k, PyObject* child) {
            py::object r = role;
            Pending p;
            if (role.is_none()) {
                if (at_select) {
                    if (key_is(k, "where"))
                        r = filter;
                    else if (key_is(k, "having"))
                        r = having;
                    else if (key_is(k, "qualify"))
                        r = qualify;
                    else if (key_is(k, "group"))
                        p.role = group_by.ptr();
                    else if (key_is(k, "expressions"))
                        p.projection = child;
                } else if (at_join && key_is(k, "on")) {
                    r = join_key;
                } else if (!is_query) {
                    p = pending;
                }
            }
            walk(child, r, p);
        });
    }
};

// Whether some column's qualifier names nothing the tree defines as a table name, alias or CTE
// (a walk without the library; most models qualify by aliases only).
bool has_foreign_qualifier(TypeCache& tc, PyObject* tree) {
    std::unordered_set<std::string> known;
    std::vector<std::string> qualifiers;
    std::vector<PyObject*> stack{tree};
    while (!stack.empty()) {
        PyObject* node = stack.back();
        stack.pop_back();
        uint32_t f = tc.of(node);
        if (f & TypeCache::COLUMN) {
            std::string q = tc.name_of(TypeCache::arg(node, "table"));
            if (!q.empty()) qualifiers.push_back(std::move(q));
            continue;
        }
        std::string a = tc.name_of(TypeCache::arg(node, "alias"));
        if (!a.empty()) known.insert(std::move(a));
        if (f & TypeCache::TABLE) known.insert(tc.name_of(TypeCache::arg(node, "this")));
        tc.each_child(node, [&](PyObject*, PyObject* child) { stack.push_back(child); });
    }
    for (auto& q : qualifiers)
        if (!known.count(q)) return true;
    return false;
}

}  // namespace

// Columns qualified by the bare name of a relation (`orders.id` with `from db.main.orders`, no
// alias), which the warehouses accept, get the relation's replaced name as their qualifier, so
// that qualification ties them to the relation. A qualifier may also carry the schema
// (`main.orders.id`). Only a relation without alias, and only one of its scope (or, for a
// correlated subquery, of the scopes around it), is taken; CTE names and aliases come first.
void resolve_bare_table_qualifiers(py::handle tree) {
    py::object table_cls = exp_class("Table");
    TypeCache tc;
    if (!has_foreign_qualifier(tc, tree.ptr())) return;

    auto lower = [](std::string t) {
        for (auto& ch : t) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        return t;
    };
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
            wanted = lower(wanted);
            std::string found;
            for (py::object s = py::reinterpret_borrow<py::object>(scope); !s.is_none();) {
                py::object here = s.attr("sources");
                if (pyx::truthy(here.attr("__contains__")(table))) break;  // a name of its own
                int hits = 0;
                for (auto item : py::reinterpret_borrow<py::dict>(here)) {
                    if (!is_instance(item.second, table_cls) ||
                        !pyx::str(item.second.attr("alias")).empty())
                        continue;
                    std::string name = lower(pyx::str(item.first));
                    if (name.find(sep) == std::string::npos) continue;
                    if (name == wanted ||
                        (name.size() > wanted.size() + sep.size() &&
                         name.compare(name.size() - wanted.size(), wanted.size(), wanted) == 0 &&
                         name.compare(name.size() - wanted.size() - sep.size(), sep.size(), sep) ==
                             0)) {
                        ++hits;
                        found = pyx::str(item.first);
                    }
                }
                if (hits > 1) found.clear();
                if (hits) break;
                if (!pyx::truthy(s.attr("is_subquery"))) break;  // only subqueries see outer tables
                s = s.attr("parent");
            }
            if (found.empty()) continue;
            col.attr("set")("table", exp_class("Identifier")("this"_a = found, "quoted"_a = false));
            col.attr("set")("db", py::none());
            col.attr("set")("catalog", py::none());
        }
    }
}

void mark_column_roles(py::handle tree) {
    RoleMarker().walk(tree.ptr(), py::none(), {});
}

py::object optimize_sql_item(py::object ast_, py::object filtered_schema, py::object dialect,
                             py::object rules) {
    if (py::len(rules) == 0) return ast_;
    return pyx::attr("sqlglot.optimizer", "optimize")(ast_, "schema"_a = filtered_schema,
                                                      "dialect"_a = dialect, "rules"_a = rules);
}

// ---- relation-name rewriting -------------------------------------------------------------

// Applies the name map to `text` in its order, each entry on the result of the previous ones,
// touching only entries that occur: a scan finds the entries present, the first of them after
// the last one applied is replaced (Python's str.replace), and the text is scanned again, since
// a replacement may bring a later entry into being.
py::object replace_relation_names(const SqlContext& ctx, py::object text) {
    const size_t n = ctx.search.size();
    if (n == 0) return text;
    std::vector<char> found(n, 0);
    size_t start = 0;  // entries before this one are done
    while (start < n) {
        std::fill(found.begin(), found.end(), 0);
        std::string_view view;
        if (utf8_view(text, view)) {
            ctx.matcher.mark(view, found);
        } else {
            for (size_t i = start; i < n; ++i)
                found[i] = text.attr("__contains__")(ctx.search[i]).cast<bool>() ? 1 : 0;
        }
        size_t next = start;
        while (next < n && !found[next]) ++next;
        if (next == n) break;
        text = text.attr("replace")(ctx.search[next], ctx.replaced[next]);
        start = next + 1;
    }
    return text;
}

}  // namespace

// ---- NameMatcher -------------------------------------------------------------------------

NameMatcher::NameMatcher(const std::vector<std::string>& names) : n_names_(names.size()) {
    // Byte classes: one per byte value used by some name, class 0 for every other byte.
    for (const auto& name : names)
        for (unsigned char c : name)
            if (byte_class_[c] == 0) byte_class_[c] = static_cast<uint16_t>(n_classes_++);
    const size_t nc = static_cast<size_t>(n_classes_);
    // Trie.
    next_.assign(nc, -1);
    ends_.emplace_back();
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i].empty()) {
            empty_names_.push_back(static_cast<int32_t>(i));
            continue;
        }
        int32_t s = 0;
        for (unsigned char c : names[i]) {
            size_t slot = static_cast<size_t>(s) * nc + byte_class_[c];
            if (next_[slot] < 0) {
                next_[slot] = static_cast<int32_t>(ends_.size());
                ends_.emplace_back();
                next_.resize(next_.size() + nc, -1);
            }
            s = next_[slot];
        }
        ends_[static_cast<size_t>(s)].push_back(static_cast<int32_t>(i));
    }
    // Failure links breadth first, turning the trie into a full automaton.
    const size_t n_states = ends_.size();
    std::vector<int32_t> fail(n_states, 0);
    dict_link_.assign(n_states, -1);
    out_link_.assign(n_states, -1);
    std::deque<int32_t> queue;
    for (size_t c = 0; c < nc; ++c) {
        int32_t t = next_[c];
        if (t < 0) {
            next_[c] = 0;
        } else {
            queue.push_back(t);
        }
    }
    while (!queue.empty()) {
        int32_t s = queue.front();
        queue.pop_front();
        size_t su = static_cast<size_t>(s);
        int32_t f = fail[su];
        dict_link_[su] =
            !ends_[static_cast<size_t>(f)].empty() ? f : dict_link_[static_cast<size_t>(f)];
        out_link_[su] = !ends_[su].empty() ? s : dict_link_[su];
        for (size_t c = 0; c < nc; ++c) {
            size_t slot = su * nc + c;
            int32_t t = next_[slot];
            int32_t via_fail = next_[static_cast<size_t>(f) * nc + c];
            if (t < 0) {
                next_[slot] = via_fail;
            } else {
                fail[static_cast<size_t>(t)] = via_fail;
                queue.push_back(t);
            }
        }
    }
}

void NameMatcher::mark(std::string_view text, std::vector<char>& found) const {
    for (int32_t i : empty_names_) found[static_cast<size_t>(i)] = 1;
    if (ends_.size() <= 1) return;
    const size_t nc = static_cast<size_t>(n_classes_);
    std::vector<char> visited(ends_.size(), 0);
    int32_t s = 0;
    for (unsigned char c : text) {
        s = next_[static_cast<size_t>(s) * nc + byte_class_[c]];
        for (int32_t o = out_link_[static_cast<size_t>(s)];
             o >= 0 && !visited[static_cast<size_t>(o)]; o = dict_link_[static_cast<size_t>(o)]) {
            visited[static_cast<size_t>(o)] = 1;
            for (int32_t i : ends_[static_cast<size_t>(o)]) found[static_cast<size_t>(i)] = 1;
        }
    }
}

// ---- context and per-model processing ----------------------------------------------------

py::tuple lineage_rules() {
    const char* rules[][2] = {
        {"sqlglot.optimizer.pushdown_projections", "pushdown_projections"},
        {"sqlglot.optimizer.normalize", "normalize"},
        {"sqlglot.optimizer.unnest_subqueries", "unnest_subqueries"},
        {"sqlglot.optimizer.pushdown_predicates", "pushdown_predicates"},
        {"sqlglot.optimizer.optimize_joins", "optimize_joins"},
        {"sqlglot.optimizer.eliminate_subqueries", "eliminate_subqueries"},
        {"sqlglot.optimizer.merge_subqueries", "merge_subqueries"},
        {"sqlglot.optimizer.eliminate_joins", "eliminate_joins"},
        {"sqlglot.optimizer.eliminate_ctes", "eliminate_ctes"},
        {"sqlglot.optimizer.qualify_columns", "quote_identifiers"},
    };
    py::tuple out(std::size(rules));
    for (size_t i = 0; i < std::size(rules); ++i) out[i] = pyx::attr(rules[i][0], rules[i][1]);
    return out;
}

py::str replaced_name(py::handle relation_name, const std::string& dialect_value) {
    py::object name = py::str(relation_name);
    if (dialect_value == "bigquery" || dialect_value == "databricks") {
        py::list parts = name.attr("split")(".");
        if (dialect_value == "bigquery" || py::len(parts) > 2) parts.attr("pop")(0);
        name = py::str(".").attr("join")(parts);
        name = name.attr("replace")("`", "").attr("replace")("-", "");
    } else {
        name = name.attr("replace")("\"", "");
    }
    name = name.attr("replace")(".", SEPARATOR);
    return dialect_value == "snowflake" ? name.attr("upper")() : name.attr("lower")();
}

SqlContext make_sql_context(py::handle dialect, py::handle find_replace_dict,
                            py::handle schema_replaced, py::handle node_lookup_inv,
                            bool full_optimize) {
    std::vector<std::string> keys;
    std::vector<py::object> search, replaced;
    std::string dialect_value = pyx::str(dialect);
    bool snowflake = dialect_value == "snowflake";
    for (auto item : py::reinterpret_borrow<py::dict>(find_replace_dict)) {
        // On Snowflake the text is searched after its table names were unquoted, so quoted
        // relation names are looked for without their quotes.
        py::object key = py::reinterpret_borrow<py::object>(item.first);
        if (snowflake) key = py::str(key).attr("replace")("\"", "");
        std::string_view view;
        keys.emplace_back(utf8_view(key, view) ? std::string(view) : std::string());
        search.push_back(key);
        replaced.push_back(py::reinterpret_borrow<py::object>(item.second));
    }
    py::dict positions;
    long position = 0;
    for (auto item : py::reinterpret_borrow<py::dict>(schema_replaced))
        positions[item.first] = py::int_(position++);
    return SqlContext{py::reinterpret_borrow<py::object>(dialect),
                      dialect_value,
                      py::reinterpret_borrow<py::object>(find_replace_dict),
                      std::move(search),
                      std::move(replaced),
                      NameMatcher(keys),
                      py::reinterpret_borrow<py::object>(schema_replaced),
                      positions,
                      py::reinterpret_borrow<py::object>(node_lookup_inv),
                      full_optimize ? py::object(lineage_rules()) : py::object(py::tuple())};
}

Processed process_model(const SqlContext& ctx, py::handle k, py::handle v, py::list errors,
                        bool render) {
    Processed out{py::none(), py::none(), py::none()};
    const py::object& dialect = ctx.dialect;
    py::object types = error_types();
    py::object v_new = py::reinterpret_borrow<py::object>(v);
    py::object final_ast;
    auto record = [&](py::handle kind, py::handle msg) {
        append_record(errors, kind, ctx.node_lookup_inv, k, v_new, dialect, msg, ctx.func_rules);
    };
    try {
        if (PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) == 0) {
            record(types.attr("NO_CONTENTS_ERROR"), py::str("Model has no contents"));
            return out;
        }
        py::object maybe_parse = pyx::attr("sqlglot", "maybe_parse");
        py::object unquote = py::cpp_function(&unquote_identifier);
        py::object ensure_schema = pyx::attr("sqlglot.schema", "ensure_schema");
        auto qualify_and_optimize = [&](py::object ast_, bool unquote_qualified) {
            resolve_bare_table_qualifiers(ast_);
            py::dict filtered_schema =
                filter_schema_indexed(ast_, ctx.schema_replaced, ctx.schema_positions);
            // The schema is built once for both steps. Qualification adds the tables of files
            // the query reads (read_csv) to the schema it is given; the optimizer is to see the
            // catalog's tables alone, so it then gets a schema of its own.
            py::object schema = ensure_schema(filtered_schema, "dialect"_a = dialect);
            const size_t tables = py::len(schema.attr("mapping"));
            py::tuple q = qualify_sql_item(ast_, schema, dialect);
            py::object tree = q[0];
            py::list qualification_errors = q[1];
            if (!qualification_errors.empty())
                process_qualification_errors(errors, qualification_errors,
                                             py::reinterpret_borrow<py::object>(k), v_new, dialect,
                                             ctx.func_rules, ctx.node_lookup_inv);
            if (unquote_qualified) adj_sqlglot_transform(tree, unquote);
            mark_column_roles(tree);
            return optimize_sql_item(
                tree,
                py::len(schema.attr("mapping")) == tables ? schema : py::object(filtered_schema),
                dialect, ctx.func_rules);
        };
        if (ctx.dialect_value == "snowflake") {
            py::object first = maybe_parse(v_new, "dialect"_a = dialect);
            adj_sqlglot_transform(first, py::cpp_function(&unquote_table_identifier));
            v_new = first.attr("sql")("dialect"_a = dialect);
            v_new = replace_relation_names(ctx, v_new).attr("upper")();
            py::object ast_ = maybe_parse(v_new, "dialect"_a = dialect);
            adj_sqlglot_transform(ast_, unquote);
            final_ast = qualify_and_optimize(ast_, true);
            adj_sqlglot_transform(final_ast, unquote);
        } else if (ctx.dialect_value == "bigquery" || ctx.dialect_value == "databricks") {
            v_new = replace_relation_names(ctx, v_new);
            py::object ast_ = maybe_parse(v_new, "dialect"_a = dialect);
            final_ast = qualify_and_optimize(ast_, false);
            adj_sqlglot_transform(final_ast, unquote);
        } else {
            v_new = replace_relation_names(ctx, v_new).attr("lower")();
            py::object ast_ = maybe_parse(v_new, "dialect"_a = dialect);
            final_ast = qualify_and_optimize(ast_, false);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        const char* kind =
            e.matches(pyx::attr("sqlglot.errors", "OptimizeError")) ? "OPTIMIZE_ERROR"
            : e.matches(pyx::attr("sqlglot.errors", "ParseError"))  ? "PARSE_ERROR"
                                                                    : "MISCELLANEOUS_ERROR";
        record(types.attr(kind), py::str(e.value()));
        return out;
    }
    py::object key = ctx.find_replace_dict.attr("get")(k, k);
    out.key = key;
    out.ast = final_ast;
    if (!render) return out;
    out.sql = final_ast.attr("sql")("dialect"_a = dialect);
    clear_comments(final_ast);
    return out;
}

// ---- Python-facing functions -------------------------------------------------------------

void define_sql_functions(py::module_& m) {
    m.def("unquote_identifier", &unquote_identifier, py::arg("node"));
    m.def("unquote_table_identifier", &unquote_table_identifier, py::arg("node"));
    m.def("remove_comments", &remove_comments, py::arg("node"));
    m.def("adj_sqlglot_transform", &adj_sqlglot_transform, py::arg("ast_").none(true),
          py::arg("transform_func"));
    m.def("filter_schema", &filter_schema, py::arg("parsed_sql"), py::arg("schema"));
    m.def("get_parents", &get_parents, py::arg("tpl"));
    m.def("get_lowest_cte", &get_lowest_cte, py::arg("tpl"));
    m.def("validate_qualify_columns_errors", &validate_qualify_columns_errors,
          py::arg("expression"));
    m.def("qualify_sql_item", &qualify_sql_item, py::arg("ast_"), py::arg("filtered_schema"),
          py::arg("dialect"));
    m.def("process_qualification_errors", &process_qualification_errors, py::arg("errors"),
          py::arg("qualification_errors_it"), py::arg("k"), py::arg("v_new"), py::arg("dialect"),
          py::arg("func_rules"), py::arg("node_lookup_inv"));
    m.def("build_cli_error", &build_cli_error, py::arg("errors"), py::arg("error_type"),
          py::arg("node_lookup_inv"), py::arg("k"), py::arg("v_new"), py::arg("dialect"),
          py::arg("e"), py::arg("func_rules"));
    m.def("mark_column_roles", &mark_column_roles, py::arg("tree"));
    m.def("optimize_sql_item", &optimize_sql_item, py::arg("ast_"), py::arg("filtered_schema"),
          py::arg("dialect"), py::arg("rules"));
    m.def(
        "process_sql_item",
        [](py::object k, py::object v, py::object dialect, py::object find_replace_dict,
           py::object schema_replaced, py::list errors, py::object node_lookup_inv,
           bool full_optimize) {
            SqlContext ctx = make_sql_context(dialect, find_replace_dict, schema_replaced,
                                              node_lookup_inv, full_optimize);
            Processed p = process_model(ctx, k, v, errors);
            py::dict asts, sqls;
            if (!p.ast.is_none()) {
                asts[p.key] = p.ast;
                sqls[p.key] = p.sql;
            }
            return py::make_tuple(asts, sqls, errors);
        },
        py::arg("k"), py::arg("v"), py::arg("dialect"), py::arg("find_replace_dict"),
        py::arg("schema_replaced"), py::arg("errors"), py::arg("node_lookup_inv"),
        py::arg("full_optimize") = true);
}

}  // namespace morvalink::cli::lineage::parse
