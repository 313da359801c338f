// Qualification of one model's tree: sqlglot's column qualification, scope by scope (one loop,
// which the alternative pass of custom_qualify uses too), with the warehouses' own forms that the
// library leaves as they are (or reads wrongly) rewritten into the explicit forms it follows:
// NATURAL JOIN, GROUP BY ALL, set operations BY NAME, a relation's column alias list, repeated
// output names of subqueries and CTEs where the warehouse renames them, the variables of lambdas
// and list comprehensions, and the star forms of parse.stars.cpp. Part of
// morvalink.cli.lineage.parse.
#include <Python.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "morvalink/cli/lineage/parse.sql.hpp"

namespace morvalink::cli::lineage::parse {

namespace {
constexpr const char* EXP = "sqlglot.expressions";
}  // namespace

py::list list_arg(py::handle node, const char* key) {
    py::object v = arg(node, key);
    if (v.is_none() || !PyList_Check(v.ptr())) return py::list();
    return py::reinterpret_borrow<py::list>(v);
}

// ---- the column stage ------------------------------------------------------------------------

py::object qualify_columns_stage(py::object tree, py::object schema, bool expand_alias_refs,
                                 py::object infer_schema, const ColumnStage& steps) {
    py::object qc = pyx::imp("sqlglot.optimizer.qualify_columns");
    if (infer_schema.is_none()) infer_schema = schema.attr("empty");
    py::object pseudocolumns = pyx::attr("sqlglot.dialects.dialect", "Dialect")
                                   .attr("get_or_raise")(schema.attr("dialect"))
                                   .attr("PSEUDOCOLUMNS");
    py::object resolver_cls = qc.attr("Resolver");
    py::object udtf = expression_class("UDTF");
    for (auto scope : pyx::attr("sqlglot.optimizer.scope", "traverse_scope")(tree)) {
        py::object resolver = resolver_cls(scope, schema, "infer_schema"_a = infer_schema);
        qc.attr("_pop_table_column_aliases")(scope.attr("ctes"));
        qc.attr("_pop_table_column_aliases")(scope.attr("derived_tables"));
        if (steps.at_start) steps.at_start(scope, resolver);
        py::dict using_tables = steps.expand_using ? steps.expand_using(scope, resolver)
                                                   : qc.attr("_expand_using")(scope, resolver);
        if (steps.before_columns) steps.before_columns(scope, resolver, using_tables);
        // Alias references are expanded before the columns are qualified when the schema is
        // empty and after it otherwise, never twice (emptiness read afresh at both tests).
        if (expand_alias_refs && pyx::truthy(schema.attr("empty")))
            qc.attr("_expand_alias_refs")(scope, resolver);
        qc.attr("_qualify_columns")(scope, resolver);
        if (expand_alias_refs && !pyx::truthy(schema.attr("empty")))
            qc.attr("_expand_alias_refs")(scope, resolver);
        if (!py::isinstance(scope.attr("expression"), udtf)) {
            qc.attr("_expand_stars")(scope, resolver, using_tables, pseudocolumns);
            qc.attr("qualify_outputs")(scope);
            if (steps.after_outputs) steps.after_outputs(scope);
        }
        qc.attr("_expand_group_by")(scope);
        if (steps.after_group) steps.after_group(scope);
        qc.attr("_expand_order_by")(scope, resolver);
        if (steps.after_scope) steps.after_scope(scope, resolver);
    }
    return tree;
}

namespace {

// ---- which forms a tree holds -------------------------------------------------------------------

bool has_alias_columns(Nodes& nodes, py::handle table) {
    py::object alias = arg(table, "alias");
    return !alias.is_none() && (nodes.flags(alias) & F_TABLEALIAS) &&
           !list_arg(alias, "columns").empty();
}

// A form a record names: its text, and why it is left as it is.
void note_form(UnfollowedForms* unfollowed, UnfollowedForm entry) {
    if (!unfollowed) return;
    for (auto& e : *unfollowed)
        if (e == entry) return;
    unfollowed->push_back(std::move(entry));
}

// The name of a joined or selected relation as a record gives it: its name with the schema and
// database it names, or the alias of the query it stands for.
std::string relation_text(Nodes& nodes, py::handle source) {
    std::string name;
    if (nodes.flags(source) & F_TABLE) {
        for (const char* part : {"catalog", "db", "this"}) {
            std::string t = text_of(nodes, arg(source, part));
            if (!t.empty()) name += (name.empty() ? "" : ".") + t;
        }
        return name;
    }
    return alias_of(nodes, source);
}

}  // namespace

FormsIn forms_in(Nodes& nodes, py::handle tree) {
    FormsIn forms;
    py::object not_cls = pyx::attr(EXP, "Not");
    for (auto& n : bfs(nodes, tree)) {
        uint32_t f = nodes.flags(n);
        if (f & F_SELECT)
            for (auto sel : list_arg(n, "expressions")) {
                if (is_star_form(nodes, sel, not_cls)) forms.star_modifiers = true;
                py::object star;
                std::string table;
                if (star_of(nodes, sel, star, table) && !table.empty())
                    forms.qualified_stars = true;
            }
        if (is_columns_call(nodes, n)) forms.columns_calls = true;
        if ((f & F_JOIN) && is_natural_join(nodes, n)) forms.natural = true;
        if ((f & F_GROUP) && pyx::truthy(arg(n, "all"))) forms.group_all = true;
        if ((f & F_UNION) && pyx::truthy(arg(n, "by_name"))) forms.by_name = true;
        if ((f & F_TABLE) && has_alias_columns(nodes, n)) forms.alias_lists = true;
        if (f & F_BINDING) forms.bound_variables = true;
        if (f & (F_UDTF | F_TABLE)) {
            uint32_t of_this = nodes.flags(arg(n, "this"));
            if ((f & F_UDTF) && (of_this & F_SUBQUERY))
                forms.lateral_queries = true;
            else if ((f & F_UDTF) || ((of_this & F_EXPR) && !(of_this & F_IDENTIFIER)))
                forms.row_functions = true;
        }
    }
    return forms;
}

namespace {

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
// relations on its left and the joined relation share (left unchanged when they share none: a
// cross join). One whose relations' columns are not known is left as it is and noted.
void expand_natural_joins(Nodes& nodes, py::handle scope, py::handle resolver,
                          UnfollowedForms* unfollowed) {
    py::object expression = scope.attr("expression");
    if (!(nodes.flags(expression) & F_SELECT)) return;
    py::object from = arg(expression, "from");
    if (from.is_none()) return;
    py::object sources = scope.attr("sources");
    std::vector<py::object> left{arg(from, "this").attr("alias_or_name")};
    for (auto join : list_arg(expression, "joins")) {
        py::object name = join.attr("alias_or_name");
        if (is_natural_join(nodes, join) && !pyx::truthy(arg(join, "using")) &&
            arg(join, "on").is_none()) {
            py::list right, shared;
            py::object unknown = source_columns(scope, resolver, name, right) ? py::object() : name;
            py::set right_names(right), seen;
            for (auto& l : left) {
                if (unknown) break;
                py::list cols;
                if (!source_columns(scope, resolver, l, cols)) unknown = l;
                for (auto c : cols)
                    if (right_names.contains(c) && !seen.contains(c)) {
                        seen.add(c);
                        shared.append(c);
                    }
            }
            if (unknown) {
                py::object source = sources.attr("get")(unknown);
                note_form(unfollowed,
                          {"NATURAL JOIN", relation_text(nodes, arg(join, "this")),
                           Unfollowed::UNKNOWN_COLUMNS,
                           source.is_none() ? pyx::str(unknown) : relation_text(nodes, source)});
            } else if (!shared.empty()) {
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

// ---- set operations BY NAME ---------------------------------------------------------------------

// A query inside parentheses stands for the query.
py::object unwrap_query(Nodes& nodes, py::object q) {
    while (!q.is_none() && (nodes.flags(q) & F_SUBQUERY)) q = arg(q, "this");
    return q;
}

// The output names of a query (a set operation's by its left side), or false when a star is
// left among them.
bool output_names(Nodes& nodes, py::handle query, std::vector<std::string>& out) {
    py::object q = unwrap_query(nodes, py::reinterpret_borrow<py::object>(query));
    if (q.is_none()) return false;
    if (nodes.flags(q) & F_UNION) return output_names(nodes, arg(q, "this"), out);
    if (!(nodes.flags(q) & F_SELECT)) return false;
    for (auto sel : list_arg(q, "expressions")) {
        if (pyx::truthy(sel.attr("is_star"))) return false;
        out.push_back(pyx::str(sel.attr("alias_or_name")));
    }
    return true;
}

// The projections of every branch of a query put in the order `positions` gives (a branch's
// projection at that position, or NULL named by `names` where the position is -1).
void reorder_projections(Nodes& nodes, py::handle query, const std::vector<long>& positions,
                         const std::vector<std::string>& names) {
    py::object q = unwrap_query(nodes, py::reinterpret_borrow<py::object>(query));
    if (nodes.flags(q) & F_UNION) {
        reorder_projections(nodes, arg(q, "this"), positions, names);
        reorder_projections(nodes, arg(q, "expression"), positions, names);
        return;
    }
    py::object exp = pyx::imp(EXP);
    py::list selects = list_arg(q, "expressions");
    py::list out;
    for (size_t i = 0; i < positions.size(); ++i)
        out.append(positions[i] >= 0 ? py::object(selects[size_t(positions[i])])
                                     : exp.attr("alias_")(exp.attr("null")(), py::str(names[i]),
                                                          "copy"_a = false));
    q.attr("set")("expressions", out);
}

// A set operation BY NAME (DuckDB's) becomes the positional one it stands for: its columns are
// the left side's names, then the right side's new ones (names compare without case); the left
// side gets NULL for the new names, the right side's projections follow the names, NULL for those
// it lacks. One whose sides' names are not known (a star left) is noted instead.
void align_by_name(Nodes& nodes, py::handle scope, UnfollowedForms* unfollowed) {
    py::object expression = scope.attr("expression");
    if (!(nodes.flags(expression) & F_UNION) || !pyx::truthy(arg(expression, "by_name"))) return;
    std::vector<std::string> left, right;
    if (!output_names(nodes, arg(expression, "this"), left) ||
        !output_names(nodes, arg(expression, "expression"), right)) {
        std::string op = py::type::handle_of(expression).attr("__name__").cast<std::string>();
        for (auto& ch : op) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        bool distinct = pyx::truthy(arg(expression, "distinct"));
        note_form(unfollowed,
                  {op + (distinct ? "" : " ALL") + " BY NAME", "", Unfollowed::UNKNOWN_SIDE, ""});
        return;
    }
    std::unordered_map<std::string, long> left_at, right_at;
    for (size_t i = 0; i < left.size(); ++i) left_at.try_emplace(lower_case(left[i]), long(i));
    for (size_t i = 0; i < right.size(); ++i) right_at.try_emplace(lower_case(right[i]), long(i));
    std::vector<std::string> names = left;
    for (auto& r : right)
        if (!left_at.count(lower_case(r)) &&
            std::find_if(names.begin() + long(left.size()), names.end(),
                         [&](auto& n) { return lower_case(n) == lower_case(r); }) == names.end())
            names.push_back(r);
    std::vector<long> left_positions, right_positions;
    for (size_t i = 0; i < names.size(); ++i) {
        left_positions.push_back(i < left.size() ? long(i) : -1);
        auto it = right_at.find(lower_case(names[i]));
        right_positions.push_back(it == right_at.end() ? -1 : it->second);
    }
    reorder_projections(nodes, arg(expression, "this"), left_positions, names);
    reorder_projections(nodes, arg(expression, "expression"), right_positions, names);
    expression.attr("set")("by_name", py::none());
}

// ---- a relation's column alias list -----------------------------------------------------------

// References through a relation's column alias list (`FROM t AS o(a, b)`) read the relation's own
// columns: `o.a` becomes `o.<t's first column>` wherever the scope's query (subqueries included,
// unless they name a source of their own so) reads it, the output keeping its name; the columns
// not named keep their names, as the warehouses do. The list is then dropped. A relation whose
// columns are not known keeps it.
void rename_alias_columns(Nodes& nodes, py::handle scope, py::handle schema) {
    py::object exp = pyx::imp(EXP);
    for (auto item : py::reinterpret_borrow<py::dict>(scope.attr("selected_sources"))) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item.second);
        py::object node = pair[0], source = pair[1];
        if (!(nodes.flags(node) & F_TABLE) || !has_alias_columns(nodes, node)) continue;
        py::list real;
        if (nodes.flags(source) & F_TABLE)
            real = py::list(schema.attr("column_names")(source));
        else if (py::hasattr(source, "expression"))
            real = py::list(source.attr("expression").attr("named_selects"));
        if (real.empty() || real.contains(py::str("*"))) continue;
        py::object alias = arg(node, "alias");
        std::unordered_map<std::string, py::object> to_real;
        py::list columns = list_arg(alias, "columns");
        for (size_t i = 0; i < columns.size() && i < real.size(); ++i)
            to_real.emplace(pyx::str(columns[i].attr("name")), real[i]);
        std::string name = pyx::str(item.first);
        each_column_in_reach(nodes, scope.attr("expression"), name, py::none(),
                             [&](py::handle col) {
                                 if (text_of(nodes, arg(col, "table")) != name) return;
                                 auto it = to_real.find(text_of(nodes, arg(col, "this")));
                                 if (it != to_real.end())
                                     col.attr("set")("this", exp.attr("to_identifier")(it->second));
                             });
        alias.attr("set")("columns", py::none());
    }
}

// ---- variables of lambdas and list comprehensions ------------------------------------------

// The variables a lambda or a list comprehension binds are no columns: references to them (in
// its body and condition, and the comprehension's own variable) become plain identifiers, so
// that qualification leaves them alone.
void unbind_variables(Nodes& nodes, py::handle tree) {
    for (auto& n : bfs(nodes, tree)) {
        if (!(nodes.flags(n) & F_BINDING)) continue;
        std::unordered_set<std::string> names;
        std::vector<py::object> bodies;
        if (py::isinstance(n, expression_class("Lambda"))) {
            for (auto v : list_arg(n, "expressions")) names.insert(pyx::str(v.attr("name")));
            bodies.push_back(arg(n, "this"));
        } else {
            py::object variable = arg(n, "expression");
            if (variable.is_none()) continue;
            names.insert(pyx::str(variable.attr("name")));
            for (const char* key : {"expression", "this", "condition"})
                bodies.push_back(arg(n, key));
        }
        for (auto& body : bodies) {
            if (body.is_none()) continue;
            for (auto& col : find_all(nodes, body, F_COLUMN)) {
                py::list parts(col.attr("parts"));
                if (parts.empty() || !names.count(pyx::str(parts[0].attr("name")))) continue;
                py::object replacement = pyx::truthy(col.attr("table"))
                                             ? col.attr("to_dot")()
                                             : py::object(arg(col, "this"));
                col.attr("replace")(replacement);
            }
        }
    }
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

py::object qualify_tree(Nodes& nodes, py::object tree, py::object schema, py::object dialect,
                        QualifyNotes* notes) {
    UnfollowedForms* unfollowed = notes ? &notes->unfollowed : nullptr;
    schema = pyx::attr("sqlglot.schema", "ensure_schema")(schema, "dialect"_a = dialect);
    // Identifiers normalized, tables qualified (and Snowflake's CTE column lists pushed into the
    // CTEs), as the library's pass does them.
    tree = pyx::attr("sqlglot.optimizer.qualify", "qualify")(
        tree, "dialect"_a = dialect, "schema"_a = schema, "qualify_columns"_a = false,
        "validate_qualify_columns"_a = false, "quote_identifiers"_a = false, "identify"_a = false);

    py::object sql_dialect = pyx::attr("sqlglot.dialects.dialect", "Dialect")
                                 .attr("get_or_raise")(schema.attr("dialect"));
    py::set pseudocolumns(sql_dialect.attr("PSEUDOCOLUMNS"));
    py::object annotator =
        sql_dialect.equal(py::str("bigquery"))
            ? pyx::attr("sqlglot.optimizer.annotate_types", "TypeAnnotator")(schema)
            : py::object(py::none());
    // DuckDB renames repeated names in the relations that subqueries and CTEs make; the other
    // warehouses refuse to build a model that would read them.
    const bool renames = sql_dialect.equal(py::str("duckdb"));
    const FormsIn forms = forms_in(nodes, tree);
    if (notes && forms.lateral_queries) notes->lateral_queries = true;
    if (notes && forms.row_functions) notes->row_functions = true;
    if (forms.bound_variables) unbind_variables(nodes, tree);
    const bool stars = forms.columns_calls || forms.star_modifiers || forms.qualified_stars ||
                       forms.lateral_queries;

    // The library's column stage, with the rewrites of this file in between.
    ColumnStage steps;
    if (forms.natural || forms.by_name)
        steps.at_start = [&](py::handle scope, py::handle resolver) {
            if (forms.natural) expand_natural_joins(nodes, scope, resolver, unfollowed);
            if (forms.by_name) align_by_name(nodes, scope, unfollowed);
        };
    steps.before_columns = [&](py::handle scope, py::handle resolver,
                               const py::dict& using_tables) {
        if (stars || !using_tables.empty())
            expand_star_forms(nodes, scope, resolver, forms, using_tables, pseudocolumns, schema,
                              unfollowed);
    };
    if (renames)
        steps.after_outputs = [&](py::handle scope) { rename_repeated_outputs(nodes, scope); };
    if (forms.group_all)
        steps.after_group = [&](py::handle scope) { expand_group_by_all(nodes, scope); };
    if (forms.alias_lists || !annotator.is_none())
        steps.after_scope = [&](py::handle scope, py::handle) {
            if (forms.alias_lists) rename_alias_columns(nodes, scope, schema);
            if (!annotator.is_none()) annotator.attr("annotate_scope")(scope);
        };
    return qualify_columns_stage(tree, schema, true, py::bool_(true), steps);
}

}  // namespace morvalink::cli::lineage::parse
