// Queries that read no rows, and conditions the optimizer would fold away: dbt's `--empty`
// derived tables read as the relations they wrap, and WHERE and JOIN ... ON conditions kept as
// written where the simplification that predicate pushdown runs would drop columns from them.
// Part of morvalink.cli.lineage.parse.
#include <Python.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "morvalink/cli/lineage/parse.sql.hpp"

namespace morvalink::cli::lineage::parse {

// ---- dbt's relations that read no rows ---------------------------------------------------------

namespace {

// Whether every argument of `node` but those named in `allowed` is unset (None, empty or false).
bool only_args(py::handle node, std::initializer_list<const char*> allowed) {
    py::dict a = args_of(node);
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(a.ptr(), &pos, &key, &value)) {
        bool listed = false;
        for (const char* name : allowed) listed = listed || key_is(key, name);
        if (listed) continue;
        int set = PyObject_IsTrue(value);
        if (set < 0) throw py::error_already_set();
        if (set) return false;
    }
    return true;
}

bool is_false_literal(py::handle node, py::handle boolean_cls) {
    return !node.is_none() && py::isinstance(node, boolean_cls) && !pyx::truthy(arg(node, "this"));
}

// The relation a derived table wraps when its query is `SELECT * FROM relation WHERE FALSE`,
// with or without `LIMIT 0` (how dbt's `--empty` writes every ref and source), or None.
py::object wrapped_relation(Nodes& nodes, py::handle subquery, py::handle boolean_cls) {
    py::object select = arg(subquery, "this");
    if (select.is_none() || !(nodes.flags(select) & F_SELECT) ||
        !only_args(select, {"expressions", "from", "where", "limit"}))
        return py::none();
    py::list projections = list_arg(select, "expressions");
    if (projections.size() != 1 || !(nodes.flags(projections[0]) & F_STAR) ||
        has_star_modifier(projections[0]))
        return py::none();
    py::object where = arg(select, "where");
    if (where.is_none() || !is_false_literal(arg(where, "this"), boolean_cls)) return py::none();
    py::object limit = arg(select, "limit");
    if (!limit.is_none()) {
        py::object count = arg(limit, "expression");
        if (count.is_none() || !(nodes.flags(count) & F_LITERAL) || text_of(nodes, count) != "0")
            return py::none();
    }
    py::object from = arg(select, "from");
    py::object table = from.is_none() ? py::object(py::none()) : arg(from, "this");
    if (table.is_none() || !(nodes.flags(table) & F_TABLE) ||
        !only_args(table, {"this", "db", "catalog"}) ||
        !(nodes.flags(arg(table, "this")) & F_IDENTIFIER))
        return py::none();
    return table;
}

}  // namespace

py::object drop_empty_aliases(const std::string& dialect_value, py::object text) {
    py::str prefix("_dbt_limit_subq");
    py::object lower = text.attr("lower")();
    if (PyUnicode_Contains(lower.ptr(), prefix.ptr()) != 1) return text;
    SqlTokens t = sql_tokens(dialect_value, text);
    std::vector<std::pair<long, long>> cuts;
    for (size_t i = 1; i < t.types.size(); ++i) {
        if (t.types[i] != "VAR" ||
            !pyx::truthy(t.tokens[i].attr("text").attr("lower")().attr("startswith")(prefix)))
            continue;
        size_t from = t.types[i - 1] == "ALIAS" ? i - 1 : i;
        if (from == 0 || t.types[from - 1] != "R_PAREN") continue;
        long end = t.end(i);
        // dbt writes the relation's own name after the prefix as it is, so a name that holds a
        // space or a hyphen runs on past the first token: the name before the table's WHERE.
        size_t where = from - 1;
        for (int back = 0; back < 4 && where > 0 && t.types[where] != "WHERE"; ++back) --where;
        if (t.types[where] == "WHERE" && where > 0) {
            py::object full = py::str("_dbt_limit_subq_") + t.tokens[where - 1].attr("text");
            long start = t.start(i), length = static_cast<long>(py::len(full));
            py::object written = text[py::slice(start, start + length, 1)];
            if (written.attr("lower")().equal(full.attr("lower")())) end = start + length;
        }
        cuts.emplace_back(t.start(from), end);
    }
    return cut_spans(text, cuts);
}

// dbt's `--empty` reads every ref and source through a derived table that reads no rows:
// `(select * from relation where false limit 0)`, aliased `_dbt_limit_subq_<name>` by the adapters
// that require an alias (drop_empty_aliases takes that alias out of the text), written without
// LIMIT by those that cannot put one there. Each is read as the relation it wraps (under the
// model's own alias, where it gives one), so that the model has the lineage it has when compiled
// without `--empty`; left in place, predicate pushdown would fold the model's WHERE into the
// wrapper's FALSE.
void read_empty_relations(Nodes& nodes, py::handle tree, py::handle sql) {
    py::object lower = py::str(sql).attr("lower")();
    if (PyUnicode_Contains(lower.ptr(), py::str("false").ptr()) != 1) return;  // no FALSE at all
    py::object boolean_cls;
    for (auto& subquery : bfs(nodes, tree)) {
        if (!(nodes.flags(subquery) & F_SUBQUERY)) continue;
        py::object parent = subquery.attr("parent");
        if (parent.is_none() || !(nodes.flags(parent) & (F_FROM | F_JOIN)) ||
            !only_args(subquery, {"this", "alias", "pivots"}))
            continue;
        py::object alias = arg(subquery, "alias");
        if (!alias.is_none() && !list_arg(alias, "columns").empty()) continue;
        if (!boolean_cls) boolean_cls = expression_class("Boolean");
        py::object table = wrapped_relation(nodes, subquery, boolean_cls);
        if (table.is_none()) continue;
        table.attr("pop")();
        if (!alias.is_none()) table.attr("set")("alias", alias);
        py::object pivots = arg(subquery, "pivots");
        if (pyx::truthy(pivots)) table.attr("set")("pivots", pivots);
        subquery.attr("replace")(table);
    }
}

// ---- conditions kept through predicate pushdown ------------------------------------------------

namespace {

// The function a kept condition stands in while pushdown runs (it takes its meta key too): the
// library's simplification leaves a node marked `final` as it is, and, unlike parentheses, it
// does not see through a call to flatten what it holds into the conjunction around it.
constexpr const char* KEPT = "morvalink_kept";

}  // namespace

uint32_t condition_classes(PyTypeObject* type, uint32_t f) {
    if (!(f & F_EXPR)) return f;
    auto is = [&](const char* name) {
        int r =
            PyObject_IsSubclass(reinterpret_cast<PyObject*>(type), expression_class(name).ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    if (is("Boolean") || is("Case") || is("If") || is("Coalesce")) f |= F_FOLDS;
    if (is("Connector") || is("Not")) f |= F_CONNECTIVE;
    return f;
}

namespace {

bool is_true_literal(py::handle node, py::handle boolean_cls) {
    return py::isinstance(node, boolean_cls) && pyx::truthy(arg(node, "this"));
}

// Whether `node` is the literal FALSE or NULL (what the library folds a conjunction with).
bool false_or_null(Nodes& nodes, py::handle node, py::handle boolean_cls) {
    return (nodes.flags(node) & F_NULL) || is_false_literal(node, boolean_cls);
}

// The argument that holds the condition of a WHERE (of flags `f`) or a JOIN, else nullptr.
const char* condition_key(uint32_t f) {
    return (f & F_WHERE) ? "this" : (f & F_JOIN) ? "on" : nullptr;
}

std::string column_key(Nodes& nodes, py::handle column) {
    return text_of(nodes, arg(column, "table")) + "." + text_of(nodes, arg(column, "this"));
}

// Whether the library's simplification could take a column out of `condition`: only through a
// constant (a literal TRUE, FALSE or NULL, a comparison of literals, a CASE, IF or COALESCE that
// it evaluates), or by comparing two parts that read the same column (a contradiction, a
// complement, an absorbed or repeated term). A condition without such a part is left alone
// without asking the library; so is one it would not fold.
struct FoldCheck {
    explicit FoldCheck(Nodes& n) : nodes(n) {}

    Nodes& nodes;
    std::unordered_set<std::string> columns;
    bool may_fold = false;

    // Whether the subtree reads a column.
    bool reads(py::handle node) {
        uint32_t f = nodes.flags(node);
        if (f & F_COLUMN) {
            if (!columns.insert(column_key(nodes, node)).second) may_fold = true;
            return true;
        }
        if (f & F_FOLDS) may_fold = true;
        bool any = false, null_operand = false;
        each_child(nodes, node, [&](py::handle child, PyObject*, bool) {
            if (nodes.flags(child) & F_NULL) {
                null_operand = true;  // judged below
                return;
            }
            bool r = reads(child);
            if (!r && (f & F_CONNECTIVE)) may_fold = true;  // a constant operand
            any = any || r;
        });
        // NULL folds what it meets, but `x IS [NOT] NULL` only when x is a constant.
        if (null_operand && !(any && py::isinstance(node, expression_class("Is")))) may_fold = true;
        return any;
    }
};

std::unordered_set<std::string> column_keys(Nodes& nodes, py::handle tree) {
    std::unordered_set<std::string> out;
    for (auto& col : find_all(nodes, tree, F_COLUMN)) out.insert(column_key(nodes, col));
    return out;
}

// Puts every WHERE and JOIN ... ON condition that the pushdown's simplification would empty of
// some of its columns, or fold into FALSE or NULL where predicates may be pushed into it (a
// query reading no rows, with which a pushed predicate would be folded), into a stand-in that
// the library leaves as it is. Returns whether it kept any.
bool keep_conditions(Nodes& nodes, py::handle tree, py::handle dialect) {
    py::object simplify, final_key, anonymous_cls;
    py::object boolean_cls = expression_class("Boolean");
    bool kept = false;
    for (auto& holder : bfs(nodes, tree)) {
        uint32_t f = nodes.flags(holder);
        const char* key = condition_key(f);
        if (!key) continue;
        py::object condition = arg(holder, key);
        if (condition.is_none() || !(nodes.flags(condition) & F_EXPR)) continue;
        FoldCheck check(nodes);
        bool reads = check.reads(condition);
        if (reads && !check.may_fold) continue;
        bool to_false = false_or_null(nodes, condition, boolean_cls), loses = false;
        if (reads || (!to_false && !is_true_literal(condition, boolean_cls))) {
            if (!simplify) simplify = pyx::attr("sqlglot.optimizer.simplify", "simplify");
            py::object folded = simplify(condition.attr("copy")(), "dialect"_a = dialect);
            to_false = false_or_null(nodes, folded, boolean_cls);
            std::unordered_set<std::string> left = column_keys(nodes, folded);
            for (auto& c : check.columns) loses = loses || !left.count(c);
        }
        // Only a derived table's or a CTE's query and a join take predicates pushed into them.
        if (to_false && (f & F_WHERE)) {
            py::object select = holder.attr("parent");
            py::object around = select.is_none() ? py::object(py::none()) : select.attr("parent");
            to_false = !around.is_none() && (nodes.flags(around) & (F_SUBQUERY | F_CTE));
        }
        if (!loses && !to_false) continue;
        if (!anonymous_cls) {
            final_key = pyx::attr("sqlglot.optimizer.simplify", "FINAL");
            anonymous_cls = expression_class("Anonymous");
        }
        py::list held;
        held.append(condition);
        py::object stand_in = anonymous_cls("this"_a = KEPT, "expressions"_a = held);
        py::object meta = stand_in.attr("meta");
        meta[final_key] = true;
        meta[KEPT] = true;
        holder.attr("set")(key, stand_in);
        kept = true;
    }
    return kept;
}

// Each kept condition (and each copy pushdown made of one) back in place of its stand-in, in
// parentheses where it is an OR inside another connective.
void release_conditions(Nodes& nodes, py::handle tree) {
    py::str kept(KEPT);
    py::object and_cls;
    for (auto& stand_in : bfs(nodes, tree)) {
        if (!(nodes.flags(stand_in) & F_ANONYMOUS)) continue;
        py::object meta = stand_in.attr("_meta");
        if (meta.is_none() || !py::reinterpret_borrow<py::dict>(meta).contains(kept)) continue;
        py::object condition = list_arg(stand_in, "expressions")[0];
        py::object parent = stand_in.attr("parent");
        if (!and_cls) and_cls = expression_class("And");
        if ((nodes.flags(condition) & F_CONNECTIVE) && !py::isinstance(condition, and_cls) &&
            !parent.is_none() && (nodes.flags(parent) & F_CONNECTIVE))
            condition = expression_class("Paren")("this"_a = condition);
        stand_in.attr("replace")(condition);
    }
}

// The library's predicate pushdown with the conditions it would fold kept as written: the
// filters and join keys of a query are those of its SQL, whatever they evaluate to.
py::object pushdown_keeping_conditions(py::args, py::kwargs kw) {
    py::object expression = kw["expression"];
    py::object dialect = kw["dialect"];
    Nodes nodes(&condition_classes);  // the optimizer's copy of the tree: classes of its own
    bool kept = keep_conditions(nodes, expression, dialect);
    py::object out = pyx::attr("sqlglot.optimizer.pushdown_predicates", "pushdown_predicates")(
        expression, "dialect"_a = dialect);
    if (kept) release_conditions(nodes, out);
    return out;
}

}  // namespace

bool conditions_may_fold(Nodes& nodes, py::handle tree) {
    py::object boolean_cls;
    std::vector<py::handle> stack{tree};  // the tree holds every node while it is walked
    while (!stack.empty()) {
        py::handle node = stack.back();
        stack.pop_back();
        const char* key = condition_key(nodes.flags(node));
        py::object condition = key ? arg(node, key) : py::object(py::none());
        if (!condition.is_none() && (nodes.flags(condition) & F_EXPR)) {
            FoldCheck check(nodes);
            if (!check.reads(condition) || check.may_fold) {
                if (!boolean_cls) boolean_cls = expression_class("Boolean");
                if (!is_true_literal(condition, boolean_cls))
                    return true;  // `ON TRUE` folds nothing
            }
        }
        each_child(nodes, node, [&](py::handle child, PyObject*, bool) { stack.push_back(child); });
    }
    return false;
}

py::tuple rules_keeping_conditions(py::tuple rules) {
    py::object pushdown = pyx::attr("sqlglot.optimizer.pushdown_predicates", "pushdown_predicates");
    py::list out;
    py::object keeping;
    for (auto rule : rules) {
        if (!rule.is(pushdown)) {
            out.append(rule);
            continue;
        }
        if (!keeping)
            keeping = pyx::make_callable(
                "morvalink.cli.lineage.parse", "pushdown_predicates",
                {pyx::Param{"expression"}, pyx::Param{"dialect", py::object(), py::none()}},
                &pushdown_keeping_conditions);
        out.append(keeping);
    }
    return py::tuple(out);
}

}  // namespace morvalink::cli::lineage::parse
