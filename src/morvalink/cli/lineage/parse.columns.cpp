// Qualification of one model's tree: sqlglot's qualification, scope by scope, with the warehouses'
// own forms that the library leaves as they are (or reads wrongly) rewritten into the explicit
// forms it follows: stars that pick columns by pattern or through COLUMNS, stars with REPLACE or
// RENAME, a relation's star beside joins written with USING, NATURAL JOIN, GROUP BY ALL, and
// repeated output names of subqueries and CTEs where the warehouse renames them. Part of
// morvalink.cli.lineage.parse.
#include <Python.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "morvalink/cli/lineage/parse.sql.hpp"

namespace morvalink::cli::lineage::parse {

namespace {

constexpr const char* EXP = "sqlglot.expressions";

py::list list_arg(py::handle node, const char* key) {
    py::object v = arg(node, key);
    if (v.is_none() || !PyList_Check(v.ptr())) return py::list();
    return py::reinterpret_borrow<py::list>(v);
}

bool is_string_literal(Nodes& nodes, py::handle node) {
    return !node.is_none() && (nodes.flags(node) & F_LITERAL) &&
           pyx::truthy(arg(node, "is_string"));
}

// The nodes of a projection or clause that belong to its own query: the walk stops at nested
// queries.
template <class F>
void walk_own(Nodes& nodes, py::handle root, F&& fn) {
    std::vector<py::object> stack{py::reinterpret_borrow<py::object>(root)};
    while (!stack.empty()) {
        py::object n = stack.back();
        stack.pop_back();
        fn(n);
        if (!n.is(root) && (nodes.flags(n) & (F_QUERY | F_SUBQUERY))) continue;
        each_child(nodes, n, [&](py::handle ch, PyObject*, bool) {
            stack.push_back(py::reinterpret_borrow<py::object>(ch));
        });
    }
}

// ---- which forms a tree holds -------------------------------------------------------------------

enum Form : uint8_t {
    STAR_FORMS = 1,  // a star with a modifier or a pattern, or a COLUMNS call
    NATURAL = 2,     // a NATURAL JOIN
    GROUP_ALL = 4,   // GROUP BY ALL
};

uint8_t forms_in(Nodes& nodes, py::handle tree) {
    uint8_t forms = 0;
    py::object not_cls = pyx::attr(EXP, "Not");
    for (auto& n : bfs(nodes, tree)) {
        uint32_t f = nodes.flags(n);
        if (f & F_SELECT)
            for (auto sel : list_arg(n, "expressions"))
                if (is_star_form(nodes, sel, not_cls)) forms |= STAR_FORMS;
        if (is_columns_call(nodes, n)) forms |= STAR_FORMS;
        if ((f & F_JOIN) && is_natural_join(nodes, n)) forms |= NATURAL;
        if ((f & F_GROUP) && pyx::truthy(arg(n, "all"))) forms |= GROUP_ALL;
    }
    return forms;
}

// ---- star forms -------------------------------------------------------------------------------

// One projection that is a star form: which relations' columns it picks, and how.
struct StarForm {
    bool followed = true;             // false: a form the lineage cannot follow (left as it is)
    py::object star = py::none();     // the Star node (its EXCLUDE, REPLACE, RENAME), or None
    std::string table;                // the relation a qualified star names, "" for every relation
    py::object matches = py::none();  // name -> match or None (a pattern's method); None: all
    bool negated = false;             // NOT LIKE, NOT ILIKE, NOT SIMILAR TO
    std::unordered_set<std::string> names;  // COLUMNS([...]): the names it lists
    bool by_names = false;
    py::object call = py::none();  // the COLUMNS call inside the projection, or None
};

// The pattern of a star's LIKE, ILIKE, GLOB or SIMILAR TO as a compiled regular expression's
// matching method, by DuckDB's rule (Snowflake's ILIKE is the same): LIKE's % and _ (no escape
// character) over the whole name, ILIKE the same without case, GLOB's wildcards over the whole
// name, SIMILAR TO (as COLUMNS' regular expression) found anywhere in the name, and NOT SIMILAR
// TO over the whole name. None for a pattern Python's regular expressions refuse.
py::object name_matcher(py::handle pattern_node, const std::string& how, bool negated) {
    py::object re = pyx::imp("re");
    py::object text = arg(pattern_node, "this");
    py::object regex;
    int flags = 0;
    bool whole = true;
    if (how == "Like" || how == "ILike") {
        regex = re.attr("escape")(text).attr("replace")("%", ".*").attr("replace")("_", ".");
        flags = re.attr("DOTALL").cast<int>();
        if (how == "ILike") flags |= re.attr("IGNORECASE").cast<int>();
    } else if (how == "Glob") {
        regex = pyx::attr("fnmatch", "translate")(text);
    } else {
        regex = text;
        whole = negated;
    }
    py::object compiled;
    try {
        compiled = re.attr("compile")(regex, flags);
    } catch (py::error_already_set& e) {
        if (!e.matches(re.attr("error"))) throw;
        return py::none();
    }
    return compiled.attr(whole ? "fullmatch" : "search");
}

// The star form a projection is, when it is one this stage expands; `found` false otherwise.
// Without `star_forms` (the tree holds none), only a relation's star beside USING joins is one.
StarForm star_form(Nodes& nodes, py::handle sel, bool star_forms, const py::dict& using_tables,
                   bool& found) {
    StarForm form;
    found = false;
    // A COLUMNS call anywhere in the projection: the projection stands for one copy per column.
    std::vector<py::object> calls;
    if (star_forms)
        walk_own(nodes, sel, [&](py::handle n) {
            if (is_columns_call(nodes, n)) calls.push_back(py::reinterpret_borrow<py::object>(n));
        });
    if (!calls.empty()) {
        found = true;
        py::list args = list_arg(calls.front(), "expressions");
        if (calls.size() != 1 || args.size() != 1) {
            form.followed = false;
            return form;
        }
        form.call = calls.front();
        py::object what = args[0];
        if (is_string_literal(nodes, what)) {
            form.matches = name_matcher(what, "SimilarTo", false);
            form.followed = !form.matches.is_none();
        } else if (star_of(nodes, what, form.star, form.table)) {
        } else if (py::isinstance(what, pyx::attr(EXP, "Array"))) {
            form.by_names = true;
            for (auto item : list_arg(what, "expressions")) {
                if (!is_string_literal(nodes, item)) form.followed = false;
                form.names.insert(text_of(nodes, item));
            }
        } else {
            form.followed = false;  // a lambda, say
        }
        return form;
    }
    py::handle node = sel;
    if (star_forms && py::isinstance(node, pyx::attr(EXP, "Not"))) {
        form.negated = true;
        node = arg(sel, "this");
        if (node.is_none()) return form;
    }
    uint32_t f = nodes.flags(node);
    if (f & F_NAME_PATTERN) {
        if (!star_of(nodes, arg(node, "this"), form.star, form.table)) return form;
        found = true;
        py::object pattern = arg(node, "expression");
        std::string how = py::type::handle_of(node).attr("__name__").cast<std::string>();
        if (is_string_literal(nodes, pattern))
            form.matches = name_matcher(pattern, how, form.negated);
        form.followed = !form.matches.is_none();
        return form;
    }
    if (form.negated || !star_of(nodes, node, form.star, form.table)) return form;
    // REPLACE and RENAME are the library's to miss; a relation's star beside USING joins keeps
    // the relation's own columns, where the library would merge the joined ones in.
    if (pyx::truthy(arg(form.star, "replace")) || pyx::truthy(arg(form.star, "rename"))) {
        found = true;
    } else if (!form.table.empty() && !using_tables.empty()) {
        py::str table(form.table);
        for (auto item : using_tables)
            if (py::reinterpret_borrow<py::dict>(item.second).contains(table)) found = true;
    }
    return form;
}

// The projections a star form stands for, in the relations' column order; None when the columns
// of a relation it stars are not known (the form is then left as it is).
py::object expand_form(Nodes& nodes, const StarForm& form, py::handle sel, py::handle scope,
                       py::handle resolver, const py::dict& using_tables,
                       const py::set& pseudocolumns) {
    py::object exp = pyx::imp(EXP);
    py::list tables;
    if (form.table.empty()) {
        for (auto name : scope.attr("selected_sources")) tables.append(name);
    } else {
        tables.append(py::str(form.table));
    }
    py::object sources = scope.attr("sources");
    std::vector<py::list> columns;
    for (auto table : tables) {
        if (!pyx::truthy(sources.attr("__contains__")(table))) return py::none();
        py::list names(resolver.attr("get_source_columns")(table, "only_visible"_a = true));
        if (names.empty()) names = py::list(scope.attr("outer_columns"));
        py::list kept;
        for (auto name : names) {
            if (pyx::str(name) == "*") return py::none();
            if (!pseudocolumns.contains(name.attr("upper")())) kept.append(name);
        }
        if (kept.empty()) return py::none();
        columns.push_back(kept);
    }

    std::unordered_set<std::string> excluded;
    std::unordered_map<std::string, py::object> replaced;
    std::unordered_map<std::string, py::object> renamed;
    if (!form.star.is_none()) {
        for (auto e : list_arg(form.star, "except")) excluded.insert(pyx::str(e.attr("name")));
        for (auto e : list_arg(form.star, "replace"))
            replaced.emplace(pyx::str(e.attr("alias")), e.attr("this"));
        for (auto e : list_arg(form.star, "rename"))
            renamed.emplace(pyx::str(arg(e, "this").attr("name")), e.attr("alias"));
    }

    py::list out;
    std::unordered_set<std::string> coalesced;
    for (size_t i = 0; i < columns.size(); ++i) {
        py::object table = tables[i];
        for (auto name_obj : columns[i]) {
            std::string name = pyx::str(name_obj);
            if (excluded.count(name) || coalesced.count(name)) continue;
            if (form.by_names && !form.names.count(name)) continue;
            if (!form.matches.is_none() && form.matches(name_obj).is_none() != form.negated)
                continue;
            py::object value;
            py::object out_name = py::reinterpret_borrow<py::object>(name_obj);
            py::object using_of = using_tables.attr("get")(name_obj);
            if (form.table.empty() && !using_of.is_none() &&
                py::reinterpret_borrow<py::dict>(using_of).contains(table)) {
                // A column of a USING join, once, as the library writes it.
                coalesced.insert(name);
                py::list parts;
                for (auto t : using_of) parts.append(exp.attr("column")(name_obj, "table"_a = t));
                value = exp.attr("Coalesce")("this"_a = parts[0],
                                             "expressions"_a = parts[py::slice(1, {}, 1)]);
            } else if (auto r = replaced.find(name); r != replaced.end()) {
                value = r->second.attr("copy")();
            } else {
                value = exp.attr("column")(name_obj, "table"_a = table);
                if (auto n = renamed.find(name); n != renamed.end()) out_name = n->second;
            }
            py::object projection;
            if (!form.call.is_none() && !form.call.is(sel)) {
                // COLUMNS inside an expression: a copy of the expression per column, named by
                // the column unless the projection has an alias.
                projection = sel.attr("copy")();
                for (auto& n : bfs(nodes, projection))
                    if (is_columns_call(nodes, n)) {
                        n.attr("replace")(value);
                        break;
                    }
                if (nodes.flags(projection) & F_ALIAS) {
                    out.append(projection);
                    continue;
                }
            } else {
                projection = value;
            }
            bool plain = (nodes.flags(projection) & F_COLUMN) && pyx::str(out_name) == name;
            out.append(plain ? projection
                             : exp.attr("alias_")(projection, out_name, "copy"_a = false));
        }
    }
    return out;
}

// The scope's star forms replaced by the projections they stand for.
void expand_star_forms(Nodes& nodes, py::handle scope, py::handle resolver, bool star_forms,
                       const py::dict& using_tables, const py::set& pseudocolumns) {
    py::object expression = scope.attr("expression");
    if (!(nodes.flags(expression) & F_SELECT) || pyx::truthy(scope.attr("pivots"))) return;
    py::list selects = list_arg(expression, "expressions");
    py::list out;
    bool changed = false;
    for (auto sel : selects) {
        bool found = false;
        StarForm form = star_form(nodes, sel, star_forms, using_tables, found);
        py::object expanded =
            found && form.followed
                ? expand_form(nodes, form, sel, scope, resolver, using_tables, pseudocolumns)
                : py::object(py::none());
        if (expanded.is_none()) {
            out.append(sel);
            continue;
        }
        for (auto p : expanded) out.append(p);
        changed = true;
    }
    if (!changed) return;
    expression.attr("set")("expressions", out);
    scope.attr("clear_cache")();  // the new projections' columns are the scope's to qualify
}

// ---- NATURAL JOIN -------------------------------------------------------------------------------

// The columns of a source of the scope, in order, or false when they are not known.
bool source_columns(py::handle scope, py::handle resolver, py::handle name, py::list& out) {
    if (!pyx::truthy(scope.attr("sources").attr("__contains__")(name))) return false;
    out = py::list(resolver.attr("get_source_columns")(name));
    for (auto c : out)
        if (pyx::str(c) == "*") return false;
    return !out.empty();
}

// Each NATURAL JOIN of the scope becomes the join with USING of every column name that the
// relations on its left and the joined relation share (left unchanged when their columns are
// not known, or when they share none).
void expand_natural_joins(Nodes& nodes, py::handle scope, py::handle resolver) {
    py::object expression = scope.attr("expression");
    if (!(nodes.flags(expression) & F_SELECT)) return;
    py::object from = arg(expression, "from");
    if (from.is_none()) return;
    std::vector<py::object> left{arg(from, "this").attr("alias_or_name")};
    for (auto join : list_arg(expression, "joins")) {
        py::object name = join.attr("alias_or_name");
        if (is_natural_join(nodes, join) && !pyx::truthy(arg(join, "using")) &&
            arg(join, "on").is_none()) {
            py::list right, shared;
            bool known = source_columns(scope, resolver, name, right);
            py::set right_names(right), seen;
            for (auto& l : left) {
                py::list cols;
                known = known && source_columns(scope, resolver, l, cols);
                if (!known) break;
                for (auto c : cols)
                    if (right_names.contains(c) && !seen.contains(c)) {
                        seen.add(c);
                        shared.append(c);
                    }
            }
            if (known && !shared.empty()) {
                py::list using_ids;
                for (auto c : shared) using_ids.append(pyx::attr(EXP, "to_identifier")(c));
                join.attr("set")("method", py::none());
                join.attr("set")("using", using_ids);
            }
        }
        left.push_back(name);
    }
}

// ---- GROUP BY ALL -------------------------------------------------------------------------------

// GROUP BY ALL becomes GROUP BY each projection that reads a column and holds no aggregate or
// window (nor a subquery); a projection of constants groups nothing.
void expand_group_by_all(Nodes& nodes, py::handle scope) {
    py::object expression = scope.attr("expression");
    if (!(nodes.flags(expression) & F_SELECT)) return;
    py::object group = arg(expression, "group");
    if (group.is_none() || !pyx::truthy(arg(group, "all")) ||
        !list_arg(group, "expressions").empty())
        return;
    py::list keys;
    for (auto sel : list_arg(expression, "expressions")) {
        py::object body = (nodes.flags(sel) & F_ALIAS) ? arg(sel, "this")
                                                       : py::reinterpret_borrow<py::object>(sel);
        if (body.is_none()) continue;
        bool column = false, grouped = true;
        walk_own(nodes, body, [&](py::handle n) {
            uint32_t f = nodes.flags(n);
            if (f & F_COLUMN) column = true;
            if (f & (F_AGGFUNC | F_WINDOW | F_QUERY | F_SUBQUERY)) grouped = false;
        });
        if (column && grouped) keys.append(body.attr("copy")());
    }
    if (keys.empty()) return;
    group.attr("set")("expressions", keys);
    group.attr("set")("all", py::none());
}

// ---- repeated output names ------------------------------------------------------------------

// The output names of a subquery or CTE, repeated names renamed as DuckDB renames them: a name
// met before (in any case) becomes the name followed by "_" and the smallest number from 1 that
// gives a name not met before.
void rename_repeated_outputs(Nodes& nodes, py::handle scope) {
    if (!pyx::truthy(scope.attr("is_cte")) && !pyx::truthy(scope.attr("is_derived_table"))) return;
    py::object expression = scope.attr("expression");
    if (!(nodes.flags(expression) & (F_SELECT | F_UNION))) return;
    py::list selects(expression.attr("selects"));
    std::vector<std::string> names;
    std::unordered_set<std::string> met;
    bool repeated = false;
    for (auto sel : selects) {
        if (pyx::truthy(sel.attr("is_star"))) return;
        names.push_back(pyx::str(sel.attr("alias_or_name")));
        repeated = !met.insert(lower_case(names.back())).second || repeated;
    }
    if (!repeated) return;
    met.clear();
    std::unordered_map<std::string, long> next;  // per name met: the first number to try
    for (size_t i = 0; i < names.size(); ++i) {
        std::string low = lower_case(names[i]);
        if (met.insert(low).second) continue;
        long& k = next.try_emplace(low, 1).first->second;
        std::string renamed;
        do renamed = names[i] + "_" + std::to_string(k++);
        while (met.count(lower_case(renamed)));
        met.insert(lower_case(renamed));
        py::object sel = selects[i];
        py::object old = arg(sel, "alias");
        py::object id = pyx::attr(EXP, "to_identifier")(renamed);
        if (nodes.flags(sel) & F_ALIAS) {
            if (!old.is_none()) id.attr("set")("quoted", arg(old, "quoted"));
            sel.attr("set")("alias", id);
        } else if (!old.is_none() && (nodes.flags(old) & F_TABLEALIAS)) {
            old.attr("set")("this", id);
        }
    }
}

}  // namespace

// ---- the qualification pass ------------------------------------------------------------------

py::object qualify_tree(Nodes& nodes, py::object tree, py::object schema, py::object dialect) {
    schema = pyx::attr("sqlglot.schema", "ensure_schema")(schema, "dialect"_a = dialect);
    // Identifiers normalized, tables qualified (and Snowflake's CTE column lists pushed into the
    // CTEs), as the library's pass does them.
    tree = pyx::attr("sqlglot.optimizer.qualify", "qualify")(
        tree, "dialect"_a = dialect, "schema"_a = schema, "qualify_columns"_a = false,
        "validate_qualify_columns"_a = false, "quote_identifiers"_a = false, "identify"_a = false);

    // The library's column stage, step by step, with the rewrites of this file in between.
    py::object qc = pyx::imp("sqlglot.optimizer.qualify_columns");
    py::object sql_dialect = pyx::attr("sqlglot.dialects.dialect", "Dialect")
                                 .attr("get_or_raise")(schema.attr("dialect"));
    py::set pseudocolumns(sql_dialect.attr("PSEUDOCOLUMNS"));
    py::object annotator =
        sql_dialect.equal(py::str("bigquery"))
            ? pyx::attr("sqlglot.optimizer.annotate_types", "TypeAnnotator")(schema)
            : py::object(py::none());
    // DuckDB renames repeated names in the relations that subqueries and CTEs make; the other
    // warehouses refuse to build a model that would read them.
    bool renames = sql_dialect.equal(py::str("duckdb"));
    uint8_t forms = forms_in(nodes, tree);
    py::object resolver_cls = qc.attr("Resolver");
    for (auto scope : pyx::attr("sqlglot.optimizer.scope", "traverse_scope")(tree)) {
        py::object resolver = resolver_cls(scope, schema, "infer_schema"_a = true);
        qc.attr("_pop_table_column_aliases")(scope.attr("ctes"));
        qc.attr("_pop_table_column_aliases")(scope.attr("derived_tables"));
        if (forms & NATURAL) expand_natural_joins(nodes, scope, resolver);
        py::dict using_tables = qc.attr("_expand_using")(scope, resolver);
        if ((forms & STAR_FORMS) || !using_tables.empty())
            expand_star_forms(nodes, scope, resolver, forms & STAR_FORMS, using_tables,
                              pseudocolumns);
        if (pyx::truthy(schema.attr("empty"))) qc.attr("_expand_alias_refs")(scope, resolver);
        qc.attr("_qualify_columns")(scope, resolver);
        if (!pyx::truthy(schema.attr("empty"))) qc.attr("_expand_alias_refs")(scope, resolver);
        if (!(nodes.flags(scope.attr("expression")) & F_UDTF)) {
            qc.attr("_expand_stars")(scope, resolver, using_tables, pseudocolumns);
            qc.attr("qualify_outputs")(scope);
            if (renames) rename_repeated_outputs(nodes, scope);
        }
        qc.attr("_expand_group_by")(scope);
        if (forms & GROUP_ALL) expand_group_by_all(nodes, scope);
        qc.attr("_expand_order_by")(scope, resolver);
        if (!annotator.is_none()) annotator.attr("annotate_scope")(scope);
    }
    return tree;
}

}  // namespace morvalink::cli::lineage::parse
