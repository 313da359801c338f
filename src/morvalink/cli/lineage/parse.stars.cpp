// Star forms of qualification: stars that pick columns by pattern or through COLUMNS, stars with
// EXCLUDE, REPLACE or RENAME, a relation's star beside joins written with USING, and a struct
// column's star, each rewritten into the projections it stands for; a form that cannot be
// followed is left as it is (a struct's star is taken out) and named with its reason. Part of
// morvalink.cli.lineage.parse.
#include <Python.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "morvalink/cli/lineage/parse.sql.hpp"

namespace morvalink::cli::lineage::parse {

namespace {

constexpr const char* EXP = "sqlglot.expressions";

bool is_string_literal(Nodes& nodes, py::handle node) {
    return !node.is_none() && (nodes.flags(node) & F_LITERAL) &&
           pyx::truthy(arg(node, "is_string"));
}

// One projection that is a star form: which columns it picks, and how.
struct StarForm {
    enum Kind { NONE, RELATIONS, STRUCT, UNFOLLOWED } kind = NONE;
    Unfollowed why = Unfollowed::PATTERN;  // for UNFOLLOWED
    bool named = true;                     // a form a record names when its columns are not known
    bool library = false;  // a form the library expands itself (only its columns are checked)
    py::object node = py::none();     // the form's node (its text goes into a record)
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

// A projection holding COLUMNS calls: the columns the one call picks (its regular expression,
// star or list of names), or why it cannot be followed.
StarForm columns_form(Nodes& nodes, const std::vector<py::object>& calls) {
    StarForm form;
    form.kind = StarForm::RELATIONS;
    form.node = calls.front();
    py::list args = list_arg(calls.front(), "expressions");
    if (calls.size() != 1 || args.size() != 1) {
        form.kind = StarForm::UNFOLLOWED;
        form.why = Unfollowed::COLUMNS_SEVERAL;
        return form;
    }
    form.call = calls.front();
    py::object what = args[0];
    if (is_string_literal(nodes, what)) {
        form.matches = name_matcher(what, "SimilarTo", false);
        if (form.matches.is_none()) form.kind = StarForm::UNFOLLOWED;
    } else if (star_of(nodes, what, form.star, form.table)) {
    } else if (py::isinstance(what, pyx::attr(EXP, "Array"))) {
        form.by_names = true;
        for (auto item : list_arg(what, "expressions")) {
            if (!is_string_literal(nodes, item)) form.kind = StarForm::UNFOLLOWED;
            form.names.insert(text_of(nodes, item));
        }
    } else {
        form.kind = StarForm::UNFOLLOWED;
        form.why = Unfollowed::COLUMNS_LAMBDA;
    }
    return form;
}

// The query of a LATERAL subquery that is the source `name` of the scope, or None.
py::object lateral_query(Nodes& nodes, py::handle scope, py::handle name) {
    py::object source = scope.attr("sources").attr("get")(name);
    if (source.is_none() || !py::hasattr(source, "expression")) return py::none();
    py::object lateral = source.attr("expression");
    if (!(nodes.flags(lateral) & F_UDTF)) return py::none();
    py::object query = arg(lateral, "this");
    return (nodes.flags(query) & F_SUBQUERY) ? query : py::object(py::none());
}

// Whether a star (of the relation `table`, "" for all) picks from a LATERAL subquery.
bool stars_lateral_query(Nodes& nodes, py::handle scope, const std::string& table) {
    if (!table.empty()) return !lateral_query(nodes, scope, py::str(table)).is_none();
    for (auto name : scope.attr("selected_sources"))
        if (!lateral_query(nodes, scope, name).is_none()) return true;
    return false;
}

// The star form a projection is, when it is one this stage expands (kind NONE otherwise).
// `forms` says which forms the tree holds at all (see FormsIn).
StarForm star_form(Nodes& nodes, py::handle sel, py::handle scope, const FormsIn& forms,
                   const py::dict& using_tables) {
    StarForm none;
    // A COLUMNS call anywhere in the projection: the projection stands for one copy per column.
    if (forms.columns_calls) {
        std::vector<py::object> calls;
        walk_own(nodes, sel, [&](py::handle n) {
            if (is_columns_call(nodes, n)) calls.push_back(py::reinterpret_borrow<py::object>(n));
        });
        if (!calls.empty()) return columns_form(nodes, calls);
    }
    StarForm form;
    form.kind = StarForm::RELATIONS;
    form.node = py::reinterpret_borrow<py::object>(sel);
    py::handle node = sel;
    if (forms.star_modifiers && py::isinstance(node, pyx::attr(EXP, "Not"))) {
        form.negated = true;
        node = arg(sel, "this");
        if (node.is_none()) return none;
    }
    uint32_t f = nodes.flags(node);
    if (forms.star_modifiers && (f & F_NAME_PATTERN)) {
        if (!star_of(nodes, arg(node, "this"), form.star, form.table)) return none;
        py::object pattern = arg(node, "expression");
        std::string how = py::type::handle_of(node).attr("__name__").cast<std::string>();
        if (is_string_literal(nodes, pattern))
            form.matches = name_matcher(pattern, how, form.negated);
        if (form.matches.is_none()) form.kind = StarForm::UNFOLLOWED;
        return form;
    }
    if (form.negated || !star_of(nodes, node, form.star, form.table)) return none;
    // A star over a LATERAL subquery, whose columns the library does not know.
    if (forms.lateral_queries && !has_star_modifier(form.star) &&
        stars_lateral_query(nodes, scope, form.table))
        return form;
    // A qualified star whose qualifier is no source of the query: a struct column's star.
    if (forms.qualified_stars && !form.table.empty() &&
        !pyx::truthy(scope.attr("sources").attr("__contains__")(py::str(form.table)))) {
        form.kind = StarForm::STRUCT;
        return form;
    }
    // REPLACE and RENAME are the library's to miss; a relation's star beside USING joins keeps
    // the relation's own columns, where the library would merge the joined ones in.
    if (pyx::truthy(arg(form.star, "replace")) || pyx::truthy(arg(form.star, "rename")))
        return form;
    if (!form.table.empty() && !using_tables.empty()) {
        py::str table(form.table);
        for (auto item : using_tables)
            if (py::reinterpret_borrow<py::dict>(item.second).contains(table)) {
                form.named = false;  // a plain star, which the library leaves when it must
                return form;
            }
    }
    // EXCLUDE alone the library follows where it knows the relations' columns.
    if (forms.star_modifiers && pyx::truthy(arg(form.star, "except"))) {
        form.library = true;
        return form;
    }
    return none;
}

// The name a record gives a source of the scope: a relation's name with the schema and database
// it names, or the source's own name (a CTE's, a derived table's).
std::string source_name(Nodes& nodes, py::handle scope, py::handle name) {
    py::object source = scope.attr("sources").attr("get")(name);
    if (!source.is_none() && (nodes.flags(source) & F_TABLE)) {
        std::string out;
        for (const char* part : {"catalog", "db", "this"}) {
            std::string t = text_of(nodes, arg(source, part));
            if (!t.empty()) out += (out.empty() ? "" : ".") + t;
        }
        if (!out.empty()) return out;
    }
    return pyx::str(name);
}

// ---- the columns a star stands for --------------------------------------------------------

// The relations a star picks from with their columns, in order (pseudocolumns left out), or
// the name of the first relation whose columns are not known in `unknown`.
std::vector<std::pair<py::object, py::list>> star_relations(Nodes& nodes, const StarForm& form,
                                                            py::handle scope, py::handle resolver,
                                                            const py::set& pseudocolumns,
                                                            std::string& unknown) {
    py::list tables;
    if (form.table.empty()) {
        for (auto name : scope.attr("selected_sources")) tables.append(name);
    } else {
        tables.append(py::str(form.table));
    }
    py::object sources = scope.attr("sources");
    std::vector<std::pair<py::object, py::list>> out;
    for (auto table : tables) {
        py::list kept;
        if (pyx::truthy(sources.attr("__contains__")(table))) {
            py::list names(resolver.attr("get_source_columns")(table, "only_visible"_a = true));
            if (py::object query = lateral_query(nodes, scope, table); !query.is_none())
                names = py::list(query.attr("named_selects"));
            if (names.empty()) names = py::list(scope.attr("outer_columns"));
            for (auto name : names) {
                if (pyx::str(name) == "*") {
                    kept = py::list();
                    break;
                }
                if (!pseudocolumns.contains(name.attr("upper")())) kept.append(name);
            }
        }
        if (kept.empty()) {
            unknown = source_name(nodes, scope, table);
            return {};
        }
        out.emplace_back(py::reinterpret_borrow<py::object>(table), kept);
    }
    return out;
}

py::object source_column_type(Nodes& nodes, py::handle scope, py::handle source,
                              const std::string& name, py::handle schema, int depth);

// The catalog's type of a column that `scope` reads (qualified, or of its one source), or None.
py::object read_column_type(Nodes& nodes, py::handle scope, py::handle column, py::handle schema,
                            int depth) {
    std::string table = text_of(nodes, arg(column, "table"));
    py::object source = py::none();
    if (!table.empty()) {
        source = scope.attr("sources").attr("get")(py::str(table));
    } else {
        py::dict selected = scope.attr("selected_sources");
        if (selected.size() != 1) return py::none();
        for (auto item : selected) source = py::reinterpret_borrow<py::tuple>(item.second)[1];
    }
    return source_column_type(nodes, scope, source, text_of(nodes, arg(column, "this")), schema,
                              depth + 1);
}

// The catalog's type of the column `name` of a source of `scope`: a relation's own, or the type
// of the column that a CTE or derived table passes through as it is, or the element type of the
// array an UNNEST yields; None when it is not known.
py::object source_column_type(Nodes& nodes, py::handle scope, py::handle source,
                              const std::string& name, py::handle schema, int depth) {
    if (source.is_none() || depth > 64) return py::none();
    if (nodes.flags(source) & F_TABLE) return schema.attr("get_column_type")(source, name);
    if (!py::hasattr(source, "expression")) return py::none();
    py::object query = source.attr("expression");
    if (py::isinstance(query, pyx::attr(EXP, "Unnest"))) {
        py::list args = list_arg(query, "expressions");
        py::list names = query.attr("alias_column_names");
        size_t at = 0;
        while (at < names.size() && pyx::str(names[at]) != name) ++at;
        if (at >= args.size() || !(nodes.flags(args[at]) & F_COLUMN)) return py::none();
        py::object array = read_column_type(nodes, scope, args[at], schema, depth);
        py::object array_type = pyx::attr(EXP, "DataType").attr("Type").attr("ARRAY");
        if (array.is_none() || !pyx::truthy(array.attr("is_type")(array_type))) return py::none();
        py::list element = list_arg(array, "expressions");
        return element.empty() ? py::object(py::none()) : py::object(element[0]);
    }
    while (nodes.flags(query) & F_UNION) query = arg(query, "this");
    if (!(nodes.flags(query) & F_SELECT)) return py::none();
    for (auto sel : list_arg(query, "expressions")) {
        if (pyx::str(sel.attr("alias_or_name")) != name) continue;
        py::object body = sel.attr("unalias")();
        if (!(nodes.flags(body) & F_COLUMN)) return py::none();
        return read_column_type(nodes, source, body, schema, depth);
    }
    return py::none();
}

// The fields of the struct column a star names (`payload.*`, `t.payload.*`, `payload.inner.*`)
// as the catalog's type gives them, with the expression each field is read by; empty, with the
// column in `unknown`, when the type names none. `found` false when the star names no column of
// a source of the scope (the library then refuses it).
std::vector<std::pair<py::object, py::object>> struct_fields(Nodes& nodes, py::handle column,
                                                             py::handle scope, py::handle resolver,
                                                             py::handle schema, bool& found,
                                                             std::string& unknown) {
    found = false;
    std::vector<std::string> parts;
    for (const char* part : {"catalog", "db", "table"}) {
        std::string t = text_of(nodes, arg(column, part));
        if (!t.empty()) parts.push_back(t);
    }
    py::object sources = scope.attr("sources");
    py::object source_key = py::none();
    size_t at = 0;
    if (parts.size() > 1 && pyx::truthy(sources.attr("__contains__")(py::str(parts[0])))) {
        source_key = py::str(parts[0]);
        at = 1;
    } else {
        // The one source of the scope that has the column.
        for (auto name : scope.attr("selected_sources")) {
            py::list cols(resolver.attr("get_source_columns")(name));
            if (!cols.contains(py::str(parts[0]))) continue;
            if (!source_key.is_none()) return {};  // ambiguous: the library's to refuse
            source_key = py::reinterpret_borrow<py::object>(name);
        }
    }
    if (source_key.is_none() || at >= parts.size()) return {};
    found = true;
    std::string path = pyx::str(source_key);
    for (size_t i = at; i < parts.size(); ++i) path += "." + parts[i];
    unknown = source_name(nodes, scope, source_key) + path.substr(pyx::str(source_key).size());

    py::object type =
        source_column_type(nodes, scope, sources.attr("get")(source_key), parts[at], schema, 0);
    py::object exp = pyx::imp(EXP);
    py::object struct_type = exp.attr("DataType").attr("Type").attr("STRUCT");
    py::object column_def = exp.attr("ColumnDef");
    auto fields_of = [&](py::handle t) {
        std::vector<std::pair<std::string, py::object>> out;
        if (t.is_none() || !pyx::truthy(t.attr("is_type")(struct_type))) return out;
        for (auto def : list_arg(t, "expressions")) {
            if (!py::isinstance(def, column_def)) return decltype(out)();
            out.emplace_back(pyx::str(def.attr("name")), arg(def, "kind"));
        }
        return out;
    };
    for (size_t i = at + 1; i < parts.size() && !type.is_none(); ++i) {
        py::object inner = py::none();
        for (auto& [name, kind] : fields_of(type))
            if (name == parts[i]) inner = kind;
        type = inner;
    }
    std::vector<std::pair<py::object, py::object>> out;
    for (auto& [name, kind] : fields_of(type)) {
        py::list path_parts;
        path_parts.append(exp.attr("column")(py::str(parts[at]), "table"_a = source_key));
        for (size_t i = at + 1; i < parts.size(); ++i)
            path_parts.append(exp.attr("to_identifier")(py::str(parts[i])));
        path_parts.append(exp.attr("to_identifier")(py::str(name)));
        out.emplace_back(py::str(name), exp.attr("Dot").attr("build")(path_parts));
    }
    return out;
}

// ---- the projections a star stands for ----------------------------------------------------

// What a star's EXCLUDE (EXCEPT), REPLACE and RENAME do to the columns it picks.
struct StarModifiers {
    std::unordered_set<std::string> excluded;
    std::unordered_map<std::string, py::object> replaced;  // name -> expression
    std::unordered_map<std::string, py::object> renamed;   // name -> new name

    explicit StarModifiers(py::handle star) {
        if (star.is_none()) return;
        for (auto e : list_arg(star, "except")) excluded.insert(pyx::str(e.attr("name")));
        for (auto e : list_arg(star, "replace"))
            replaced.emplace(pyx::str(e.attr("alias")), e.attr("this"));
        for (auto e : list_arg(star, "rename"))
            renamed.emplace(pyx::str(arg(e, "this").attr("name")), e.attr("alias"));
    }
};

// Builds the projections of one star form, one column after another.
struct StarProjections {
    Nodes& nodes;
    const StarForm& form;
    py::handle sel;
    StarModifiers modifiers;
    py::list out;

    // Whether the form picks the column `name` at all.
    bool picks(const std::string& name, py::handle name_obj) const {
        if (modifiers.excluded.count(name)) return false;
        if (form.by_names && !form.names.count(name)) return false;
        return form.matches.is_none() || form.matches(name_obj).is_none() == form.negated;
    }

    // The projection for the column `name` read by `value`, named `out_name`.
    void add(const std::string& name, py::object value, py::object out_name) {
        py::object exp = pyx::imp(EXP);
        if (auto r = modifiers.replaced.find(name); r != modifiers.replaced.end()) {
            value = r->second.attr("copy")();
        } else if (auto n = modifiers.renamed.find(name); n != modifiers.renamed.end()) {
            out_name = n->second;
        }
        py::object projection = value;
        if (!form.call.is_none() && !form.call.is(sel)) {
            // COLUMNS inside an expression: a copy of the expression per column, named by the
            // column unless the projection has an alias.
            projection = sel.attr("copy")();
            for (auto& n : bfs(nodes, projection))
                if (is_columns_call(nodes, n)) {
                    n.attr("replace")(value);
                    break;
                }
            if (nodes.flags(projection) & F_ALIAS) {
                out.append(projection);
                return;
            }
        }
        bool plain = (nodes.flags(projection) & F_COLUMN) && pyx::str(out_name) == name;
        out.append(plain ? projection : exp.attr("alias_")(projection, out_name, "copy"_a = false));
    }
};

// The projections a star over relations stands for, in the relations' column order (a column
// of a USING join once, as the library writes it).
py::list relation_projections(Nodes& nodes, const StarForm& form, py::handle sel,
                              const std::vector<std::pair<py::object, py::list>>& relations,
                              const py::dict& using_tables) {
    py::object exp = pyx::imp(EXP);
    StarProjections p{nodes, form, sel, StarModifiers(form.star), py::list()};
    std::unordered_set<std::string> coalesced;
    for (auto& [table, columns] : relations) {
        for (auto name_obj : columns) {
            std::string name = pyx::str(name_obj);
            if (coalesced.count(name) || !p.picks(name, name_obj)) continue;
            py::object using_of = using_tables.attr("get")(name_obj);
            if (form.table.empty() && !using_of.is_none() &&
                py::reinterpret_borrow<py::dict>(using_of).contains(table)) {
                coalesced.insert(name);
                py::list parts;
                for (auto t : using_of) parts.append(exp.attr("column")(name_obj, "table"_a = t));
                py::object value = exp.attr("Coalesce")(
                    "this"_a = parts[0], "expressions"_a = parts[py::slice(1, {}, 1)]);
                p.out.append(exp.attr("alias_")(value, name_obj, "copy"_a = false));
                continue;
            }
            p.add(name, exp.attr("column")(name_obj, "table"_a = table),
                  py::reinterpret_borrow<py::object>(name_obj));
        }
    }
    return p.out;
}

// The projections a struct column's star stands for: one per field, named by it.
py::list struct_projections(Nodes& nodes, const StarForm& form, py::handle sel,
                            const std::vector<std::pair<py::object, py::object>>& fields) {
    StarProjections p{nodes, form, sel, StarModifiers(form.star), py::list()};
    for (auto& [name_obj, value] : fields) {
        std::string name = pyx::str(name_obj);
        if (p.picks(name, name_obj)) p.add(name, value, name_obj);
    }
    return p.out;
}

// The SQL text of a form for a record.
std::string form_text(py::handle node, py::handle dialect) {
    return node.attr("sql")("dialect"_a = dialect, "comments"_a = false).cast<std::string>();
}

}  // namespace

// The scope's star forms replaced by the projections they stand for; those it cannot follow
// are left as they are (a struct column's star is taken out: the library would refuse the whole
// query) and go to `unfollowed`.
void expand_star_forms(Nodes& nodes, py::handle scope, py::handle resolver, const FormsIn& forms,
                       const py::dict& using_tables, const py::set& pseudocolumns,
                       py::handle schema, UnfollowedForms* unfollowed) {
    py::object expression = scope.attr("expression");
    if (!(nodes.flags(expression) & F_SELECT) || pyx::truthy(scope.attr("pivots"))) return;
    py::object dialect = schema.attr("dialect");
    auto note = [&](py::handle node, Unfollowed why, std::string relation) {
        if (!unfollowed) return;
        UnfollowedForm entry{form_text(node, dialect), "", why, std::move(relation)};
        for (auto& e : *unfollowed)
            if (e == entry) return;
        unfollowed->push_back(std::move(entry));
    };
    py::list out;
    bool changed = false;
    for (auto sel : list_arg(expression, "expressions")) {
        StarForm form = star_form(nodes, sel, scope, forms, using_tables);
        if (form.kind == StarForm::UNFOLLOWED) note(form.node, form.why, "");
        std::string unknown;
        py::list expanded;
        bool followed = false;
        if (form.kind == StarForm::RELATIONS) {
            auto relations = star_relations(nodes, form, scope, resolver, pseudocolumns, unknown);
            followed = !relations.empty() && !form.library;
            if (followed)
                expanded = relation_projections(nodes, form, sel, relations, using_tables);
            else if (relations.empty() && form.named)
                note(form.node, Unfollowed::UNKNOWN_COLUMNS, unknown);
        } else if (form.kind == StarForm::STRUCT) {
            bool found = false;
            auto fields = struct_fields(nodes, sel, scope, resolver, schema, found, unknown);
            if (!found) {
                out.append(sel);  // no column of the query: the library's to refuse
                continue;
            }
            followed = !fields.empty();
            if (followed)
                expanded = struct_projections(nodes, form, sel, fields);
            else
                note(form.node, Unfollowed::NO_STRUCT_FIELDS, unknown);
            changed = true;  // taken out when it cannot be followed
        }
        if (!followed) {
            if (form.kind != StarForm::STRUCT) out.append(sel);
            continue;
        }
        for (auto p : expanded) out.append(p);
        changed = true;
    }
    if (!changed) return;
    expression.attr("set")("expressions", out);
    scope.attr("clear_cache")();  // the new projections' columns are the scope's to qualify
}

}  // namespace morvalink::cli::lineage::parse
