// Per-model SQL processing of the lineage preparation: relation-name rewriting per dialect,
// parsing, the node transforms, the schema of the relations a model reads, the per-model step
// (qualification and optimization: parse.qualify.cpp) and its error records.
#include "morvalink/cli/lineage/parse.sql.hpp"

#include <Python.h>

#include <algorithm>
#include <deque>

#include "morvalink/cli/lib/errors.hpp"

namespace morvalink::cli::lineage::parse {

namespace {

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

namespace errors = morvalink::cli::lib::errors;

// A new record for the model `k`, with its SQL context attached.
template <typename KindT>
void append_record(py::list records, KindT kind, py::handle node_lookup_inv, py::handle k,
                   py::handle v_new, py::handle dialect, py::handle msg, py::handle func_rules) {
    py::object node_id = node_lookup_inv.attr("__getitem__")(k);
    if (!pyx::truthy(node_id)) node_id = py::str("");
    records.append(
        errors::node_error(node_id, kind, msg, dialect,
                           errors::Context{py::reinterpret_borrow<py::object>(v_new),
                                           py::reinterpret_borrow<py::object>(func_rules)}));
}

// ---- node transforms and tree helpers -----------------------------------------------------

py::object unquote_identifier(py::object node) {
    py::object identifier = expression_class("Identifier");
    if (!py::isinstance(node, identifier)) return node;
    return identifier("this"_a = node.attr("name"), "quoted"_a = false);
}

py::object unquote_table_identifier(py::object node) {
    py::object identifier = expression_class("Identifier");
    if (!py::isinstance(node, identifier)) return node;
    py::object parent = node.attr("parent");
    if (parent.is_none() || !py::isinstance(parent, expression_class("Table"))) return node;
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
    for (py::handle table : parsed_sql.attr("find_all")(expression_class("Table"))) {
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

// ---- error records -----------------------------------------------------------------------

py::list process_qualification_errors(py::list errors, py::iterable qualification_errors_it,
                                      py::object k, py::object v_new, py::object dialect,
                                      py::object func_rules, py::object node_lookup_inv) {
    for (py::handle e : qualification_errors_it) {
        append_record(errors, errors::Kind::OPTIMIZE_ERROR, node_lookup_inv, k, v_new, dialect,
                      py::str(e), func_rules);
    }
    return errors;
}

void build_cli_error(py::list errors, py::object error_type, py::object node_lookup_inv,
                     py::object k, py::object v_new, py::object dialect, py::object e,
                     py::object func_rules) {
    append_record(errors, py::handle(error_type), node_lookup_inv, k, v_new, dialect, py::str(e),
                  func_rules);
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

namespace {

// What stands for a relation in the rewritten SQL: its replaced name, in the dialect's identifier
// quotes (written by the SQL library) when it is not a plain identifier, so that a name holding
// a space, a hyphen or another character that needs quoting is read as one table name. Plain
// names stand as they are.
py::object name_in_sql(py::handle replaced, py::handle dialect) {
    int plain = PyUnicode_Check(replaced.ptr()) ? PyUnicode_IsIdentifier(replaced.ptr()) : 1;
    if (plain < 0) throw py::error_already_set();
    if (plain) return py::reinterpret_borrow<py::object>(replaced);
    return expression_class("Identifier")("this"_a = replaced, "quoted"_a = true)
        .attr("sql")("dialect"_a = dialect);
}

// On Snowflake the text is searched after its table names were unquoted and rendered again, so
// a relation name is looked for as that rendering writes it: without its quotes, except around a
// part that the library quotes all the same (one that starts with a digit). A name the library
// cannot read as a table is looked for without its quotes.
py::object unquoted_search_key(py::handle relation_name, py::handle dialect) {
    py::str name(relation_name);
    py::object unquoted = name.attr("replace")("\"", "");
    std::string_view view;
    bool digit_part = false;
    if (utf8_view(name, view)) {
        for (size_t i = 0; i < view.size() && !digit_part; ++i)
            digit_part = std::isdigit(static_cast<unsigned char>(view[i])) &&
                         (i == 0 || view[i - 1] == '.' || view[i - 1] == '"');
    }
    if (!digit_part) return unquoted;
    try {
        py::object table =
            pyx::attr("sqlglot.expressions", "to_table")(name, "dialect"_a = dialect);
        adj_sqlglot_transform(table, py::cpp_function(&unquote_table_identifier));
        return table.attr("sql")("dialect"_a = dialect);
    } catch (py::error_already_set& e) {
        if (!e.matches(pyx::attr("sqlglot.errors", "ParseError")) &&
            !e.matches(pyx::attr("sqlglot.errors", "TokenError")))
            throw;
        return unquoted;
    }
}

}  // namespace

SqlTokens sql_tokens(const std::string& dialect_value, py::handle text) {
    SqlTokens t;
    t.tokens = pyx::attr("sqlglot.dialects.dialect", "Dialect")
                   .attr("get_or_raise")(dialect_value)
                   .attr("tokenize")(text);
    for (auto token : t.tokens) t.types.push_back(pyx::str(token.attr("token_type").attr("name")));
    return t;
}

py::object cut_spans(py::object text, const std::vector<std::pair<long, long>>& cuts) {
    for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) {
        py::object before = text[py::slice(0, it->first, 1)];
        py::object after = text[py::slice(it->second, PyUnicode_GET_LENGTH(text.ptr()), 1)];
        text = before + after;
    }
    return text;
}

SqlContext make_sql_context(py::handle dialect, py::handle find_replace_dict,
                            py::handle schema_replaced, py::handle node_lookup_inv,
                            bool full_optimize) {
    std::vector<std::string> keys;
    std::vector<py::object> search, replaced;
    std::string dialect_value = pyx::str(dialect);
    bool snowflake = dialect_value == "snowflake";
    for (auto item : py::reinterpret_borrow<py::dict>(find_replace_dict)) {
        py::object key = py::reinterpret_borrow<py::object>(item.first);
        if (snowflake) key = unquoted_search_key(key, dialect);
        std::string_view view;
        keys.emplace_back(utf8_view(key, view) ? std::string(view) : std::string());
        search.push_back(key);
        replaced.push_back(name_in_sql(item.second, dialect));
    }
    py::dict positions;
    long position = 0;
    for (auto item : py::reinterpret_borrow<py::dict>(schema_replaced))
        positions[item.first] = py::int_(position++);
    py::tuple rules = full_optimize ? lineage_rules() : py::tuple();
    return SqlContext{py::reinterpret_borrow<py::object>(dialect),
                      dialect_value,
                      py::reinterpret_borrow<py::object>(find_replace_dict),
                      std::move(search),
                      std::move(replaced),
                      NameMatcher(keys),
                      py::reinterpret_borrow<py::object>(schema_replaced),
                      positions,
                      py::reinterpret_borrow<py::object>(node_lookup_inv),
                      rules,
                      rules_keeping_conditions(rules)};
}

namespace {

// The name of the stand-in a LATERAL subquery leaves in the tree while subqueries are unnested.
constexpr const char* HELD_LATERAL = "morvalink_held_lateral";

// Subqueries unnested by the library's rule `unnest` (in place) while the LATERAL subqueries of
// the tree stand aside: the rule would decorrelate one into a join, and its projection would be
// lost. Each is unnested on its own (its own LATERAL subqueries standing aside in turn) and put
// back.
void unnest_holding_laterals(Nodes& nodes, py::handle tree, py::handle unnest) {
    py::object stand_in = pyx::attr("sqlglot.expressions", "Anonymous");
    std::vector<std::pair<py::object, py::object>> held;  // LATERAL, its subquery
    std::vector<py::object> stack{py::reinterpret_borrow<py::object>(tree)};
    while (!stack.empty()) {
        py::object n = stack.back();
        stack.pop_back();
        py::object query = (nodes.flags(n) & F_UDTF) ? arg(n, "this") : py::object(py::none());
        if (!query.is_none() && (nodes.flags(query) & F_SUBQUERY)) {
            n.attr("set")("this", stand_in("this"_a = HELD_LATERAL));
            query.attr("parent") = py::none();  // on its own: no query around it to join into
            held.emplace_back(n, query);
            continue;  // nested ones go with the subquery that holds them
        }
        each_child(nodes, n, [&](py::handle ch, PyObject*, bool) {
            stack.push_back(py::reinterpret_borrow<py::object>(ch));
        });
    }
    unnest(tree);
    for (auto& [lateral, query] : held) {
        py::object inner = arg(query, "this");
        if (!inner.is_none()) unnest_holding_laterals(nodes, inner, unnest);
        lateral.attr("set")("this", query);
    }
}

// The tree optimized with `rules` (the lineage's), its LATERAL subqueries standing aside while
// subqueries are unnested; the rules before and after run as the optimizer runs them.
py::object optimize_holding_laterals(Nodes& nodes, py::object tree, py::object schema,
                                     py::object dialect, py::object rules) {
    py::object unnest = pyx::attr("sqlglot.optimizer.unnest_subqueries", "unnest_subqueries");
    py::list before, after;
    bool found = false;
    for (auto rule : rules) {
        if (rule.is(unnest))
            found = true;
        else
            (found ? after : before).append(rule);
    }
    if (!found) return optimize_sql_item(tree, schema, dialect, rules);
    if (!before.empty()) tree = optimize_sql_item(tree, schema, dialect, py::tuple(before));
    unnest_holding_laterals(nodes, tree, unnest);
    return after.empty() ? tree : optimize_sql_item(tree, schema, dialect, py::tuple(after));
}

// One model's parsed tree qualified and optimized: dbt's `--empty` derived tables read as the
// relations they wrap, relations named by their bare names resolved, qualified against the
// catalog's schema of the relations it reads (the qualification's records appended, with the
// model's SQL `v_new`), unquoted when `unquote_qualified`, its roles marked, then optimized (its
// conditions kept as written where the optimizer would fold columns out of them).
py::object qualify_and_optimize(const SqlContext& ctx, py::object ast_, bool unquote_qualified,
                                py::handle k, py::handle v_new, py::list errors,
                                UnfollowedForms& unfollowed) {
    QualifyNotes notes;
    const py::object& dialect = ctx.dialect;
    Nodes& nodes = ctx.nodes();
    read_empty_relations(nodes, ast_, v_new);
    if (ctx.dialect_value == "duckdb") make_implicit_laterals_explicit(nodes, ast_);
    if ((ctx.dialect_value == "duckdb" || ctx.dialect_value == "postgres") &&
        PyUnicode_Contains(v_new.ptr(), py::str("ordinality").ptr()) == 1)
        name_unnest_ordinality(nodes, ast_, ctx.dialect_value == "postgres");
    resolve_bare_table_qualifiers(nodes, ast_);
    py::dict filtered_schema =
        filter_schema_indexed(ast_, ctx.schema_replaced, ctx.schema_positions);
    // The schema is built once for both steps. Qualification adds the tables of files the query
    // reads (read_csv) to the schema it is given; the optimizer is to see the catalog's tables
    // alone, so it then gets a schema of its own.
    py::object schema =
        pyx::attr("sqlglot.schema", "ensure_schema")(filtered_schema, "dialect"_a = dialect);
    const size_t tables = py::len(schema.attr("mapping"));
    py::tuple q = qualify_sql_item(nodes, ast_, schema, dialect, &notes);
    unfollowed = std::move(notes.unfollowed);
    py::object tree = q[0];
    py::list qualification_errors = q[1];
    if (!qualification_errors.empty())
        process_qualification_errors(errors, qualification_errors,
                                     py::reinterpret_borrow<py::object>(k),
                                     py::reinterpret_borrow<py::object>(v_new), dialect,
                                     ctx.func_rules, ctx.node_lookup_inv);
    if (unquote_qualified) adj_sqlglot_transform(tree, py::cpp_function(&unquote_identifier));
    if (notes.row_functions) unique_source_aliases(nodes, tree);
    mark_column_roles(nodes, tree);
    py::object optimizer_schema =
        py::len(schema.attr("mapping")) == tables ? schema : py::object(filtered_schema);
    py::object rules = conditions_may_fold(nodes, tree) ? ctx.optimizer_rules : ctx.func_rules;
    if (notes.lateral_queries && py::len(rules) > 0)
        return optimize_holding_laterals(nodes, tree, optimizer_schema, dialect, rules);
    return optimize_sql_item(tree, optimizer_schema, dialect, rules);
}

// PostgreSQL and DuckDB read `LATERAL f(...) WITH ORDINALITY` as `f(...) WITH ORDINALITY` (a
// function in FROM reads the sources before it either way). The SQL library parses the first
// form of most functions not at all, and that of UNNEST without the ordinality's column among
// the alias's: the word LATERAL is dropped before such a call (not before a subquery). `text` is
// lower case here.
py::object drop_lateral_before_ordinality(const std::string& dialect_value, py::object text) {
    auto holds = [&](const char* word) {
        return PyUnicode_Contains(text.ptr(), py::str(word).ptr()) == 1;
    };
    if (!holds("ordinality") || !holds("lateral")) return text;
    SqlTokens t = sql_tokens(dialect_value, text);
    const size_t n = t.types.size();
    std::vector<std::pair<long, long>> cuts;  // character spans of the words dropped
    for (size_t i = 0; i < n; ++i) {
        if (t.types[i] != "LATERAL") continue;
        size_t j = i + 1;
        // The function's name (which may be a keyword: range), perhaps qualified, then "(".
        while (j + 1 < n && t.types[j] != "L_PAREN" && t.types[j + 1] == "DOT") j += 2;
        if (j + 1 >= n || t.types[j] == "L_PAREN" || t.types[j + 1] != "L_PAREN") continue;
        size_t depth = 0, k = j + 1;
        for (; k < n; ++k) {
            if (t.types[k] == "L_PAREN") ++depth;
            if (t.types[k] == "R_PAREN" && --depth == 0) break;
        }
        if (k + 2 < n && t.types[k + 1] == "WITH" && t.types[k + 2] == "ORDINALITY")
            cuts.emplace_back(t.start(i), t.start(j));
    }
    return cut_spans(text, cuts);
}

// One model's SQL rewritten for its dialect (relation names replaced, case changed, identifiers
// unquoted where the dialect needs it) into `v_new`, parsed, qualified and optimized.
py::object parse_and_optimize(const SqlContext& ctx, py::handle k, py::object& v_new,
                              py::list errors, UnfollowedForms& unfollowed) {
    const py::object& dialect = ctx.dialect;
    py::object maybe_parse = pyx::attr("sqlglot", "maybe_parse");
    py::object unquote = py::cpp_function(&unquote_identifier);
    v_new = drop_empty_aliases(ctx.dialect_value, v_new);
    if (ctx.dialect_value == "snowflake") {
        py::object first = maybe_parse(v_new, "dialect"_a = dialect);
        adj_sqlglot_transform(first, py::cpp_function(&unquote_table_identifier));
        v_new = first.attr("sql")("dialect"_a = dialect);
        v_new = replace_relation_names(ctx, v_new).attr("upper")();
        py::object ast_ = maybe_parse(v_new, "dialect"_a = dialect);
        adj_sqlglot_transform(ast_, unquote);
        py::object final_ast = qualify_and_optimize(ctx, ast_, true, k, v_new, errors, unfollowed);
        adj_sqlglot_transform(final_ast, unquote);
        return final_ast;
    }
    if (ctx.dialect_value == "bigquery" || ctx.dialect_value == "databricks") {
        v_new = replace_relation_names(ctx, v_new);
        py::object ast_ = maybe_parse(v_new, "dialect"_a = dialect);
        py::object final_ast = qualify_and_optimize(ctx, ast_, false, k, v_new, errors, unfollowed);
        adj_sqlglot_transform(final_ast, unquote);
        return final_ast;
    }
    v_new = replace_relation_names(ctx, v_new).attr("lower")();
    if (ctx.dialect_value == "postgres" || ctx.dialect_value == "duckdb")
        v_new = drop_lateral_before_ordinality(ctx.dialect_value, v_new);
    py::object ast_ = maybe_parse(v_new, "dialect"_a = dialect);
    return qualify_and_optimize(ctx, ast_, false, k, v_new, errors, unfollowed);
}

}  // namespace

Processed process_model(const SqlContext& ctx, py::handle k, py::handle v, py::list errors,
                        bool render) {
    Processed out{py::none(), py::none(), py::none(), {}};
    using errors::Kind;
    py::object v_new = py::reinterpret_borrow<py::object>(v);
    py::object final_ast;
    // A record of the model, with its SQL as far as it was rewritten.
    auto record = [&](Kind kind, py::handle msg) {
        append_record(errors, kind, ctx.node_lookup_inv, k, v_new, ctx.dialect, msg,
                      ctx.func_rules);
    };
    try {
        if (PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) == 0) {
            record(Kind::NO_CONTENTS_ERROR, py::str("Model has no contents"));
            return out;
        }
        final_ast = parse_and_optimize(ctx, k, v_new, errors, out.unfollowed);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        Kind kind = e.matches(pyx::attr("sqlglot.errors", "OptimizeError")) ? Kind::OPTIMIZE_ERROR
                    : e.matches(pyx::attr("sqlglot.errors", "ParseError"))
                        ? Kind::PARSE_ERROR
                        : Kind::MISCELLANEOUS_ERROR;
        record(kind, py::str(e.value()));
        return out;
    }
    py::object key = ctx.find_replace_dict.attr("get")(k, k);
    out.key = key;
    out.ast = final_ast;
    if (!render) return out;
    out.sql = final_ast.attr("sql")("dialect"_a = ctx.dialect);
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
    m.def(
        "qualify_sql_item",
        [](py::object ast_, py::object filtered_schema, py::object dialect) {
            Nodes nodes;
            return qualify_sql_item(nodes, ast_, filtered_schema, dialect);
        },
        py::arg("ast_"), py::arg("filtered_schema"), py::arg("dialect"));
    m.def("process_qualification_errors", &process_qualification_errors, py::arg("errors"),
          py::arg("qualification_errors_it"), py::arg("k"), py::arg("v_new"), py::arg("dialect"),
          py::arg("func_rules"), py::arg("node_lookup_inv"));
    m.def("build_cli_error", &build_cli_error, py::arg("errors"), py::arg("error_type"),
          py::arg("node_lookup_inv"), py::arg("k"), py::arg("v_new"), py::arg("dialect"),
          py::arg("e"), py::arg("func_rules"));
    m.def(
        "mark_column_roles",
        [](py::handle tree) {
            Nodes nodes;
            mark_column_roles(nodes, tree);
        },
        py::arg("tree"));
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
