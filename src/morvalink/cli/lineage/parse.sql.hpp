// Internals of morvalink.cli.lineage.parse shared by its files (parse.cpp, parse.sql.cpp,
// parse.qualify.cpp): per-model SQL processing (rewriting, parsing, qualification, optimization,
// error records) and the name helpers.
#pragma once

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvalink/cli/lineage/parse.hpp"
#include "pyx/pyx.hpp"
#include "pyx/sqltree.hpp"

namespace morvalink::cli::lineage::parse {

namespace py = pybind11;
using namespace pyx::sqltree;

// `text` with its ASCII letters in lower case.
inline std::string lower_case(std::string text) {
    for (auto& ch : text) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

// Finds which of a fixed list of names occur in a text, in one pass over the text
// (Aho-Corasick automaton over UTF-8 bytes).
class NameMatcher {
  public:
    explicit NameMatcher(const std::vector<std::string>& names);
    // Sets found[i] for every name i that occurs in `text` (found has one entry per name).
    void mark(std::string_view text, std::vector<char>& found) const;
    size_t size() const { return n_names_; }

  private:
    size_t n_names_ = 0;
    int n_classes_ = 1;
    uint16_t byte_class_[256] = {};
    std::vector<int32_t> next_;       // state * n_classes_ + class -> state
    std::vector<int32_t> out_link_;   // nearest state (itself included) that ends a name, or -1
    std::vector<int32_t> dict_link_;  // nearest proper suffix state that ends a name, or -1
    std::vector<std::vector<int32_t>> ends_;  // names ending exactly at a state
    std::vector<int32_t> empty_names_;        // names that are the empty text
};

// Classes of the conditions the optimizer's simplification acts on, beside those of every walk:
// literal truth values and the conditional functions it evaluates (Boolean, CASE, IF, COALESCE),
// and the logical connectives (AND, OR, XOR, NOT). The refinement of Nodes that gives them.
inline constexpr uint32_t F_FOLDS = F_FREE;
inline constexpr uint32_t F_CONNECTIVE = F_FREE << 1;
uint32_t condition_classes(PyTypeObject* type, uint32_t flags);

// The dialect's tokens of a text, with their type names (TokenType member names).
struct SqlTokens {
    py::list tokens;
    std::vector<std::string> types;

    long start(size_t i) const { return tokens[i].attr("start").cast<long>(); }  // 1st character
    long end(size_t i) const { return tokens[i].attr("end").cast<long>() + 1; }  // after the last
};
SqlTokens sql_tokens(const std::string& dialect_value, py::handle text);
// `text` without the character spans [from, to) of `cuts` (in the text's order).
py::object cut_spans(py::object text, const std::vector<std::pair<long, long>>& cuts);

// What the per-model processing needs besides the model itself; built once per preparation.
struct SqlContext {
    py::object dialect;         // DBTDialect member, handed to sqlglot unchanged
    std::string dialect_value;  // its value text
    py::object find_replace_dict;
    std::vector<py::object> search;    // text searched for, per name-map entry (in map order)
    std::vector<py::object> replaced;  // replaced name, per name-map entry
    NameMatcher matcher;
    py::object schema_replaced;
    py::dict schema_positions;  // replaced name -> its index in schema_replaced
    py::object node_lookup_inv;
    py::object func_rules;       // RULES or VALIDATE_RULES (what the records name)
    py::object optimizer_rules;  // the same, as the optimizer runs them (rules_keeping_conditions)
    // The class tests of the walks over the models' trees, built with the first model.
    mutable std::optional<Nodes> nodes_cache = std::nullopt;

    Nodes& nodes() const {
        if (!nodes_cache) nodes_cache.emplace(&condition_classes);
        return *nodes_cache;
    }
};

SqlContext make_sql_context(py::handle dialect, py::handle find_replace_dict,
                            py::handle schema_replaced, py::handle node_lookup_inv,
                            bool full_optimize);

// One model processed: `ast` and `sql` are None when it failed; `key` is its result key.
struct Processed {
    py::object key;
    py::object sql;
    py::object ast;
    UnfollowedForms unfollowed;  // the forms its qualification left as they are
};

// Rewrites, parses, qualifies and optimizes one model's SQL `v` (relation name `k`), appending
// its records to `errors`. With `render`, the result's SQL is the tree rendered in the dialect
// (comments kept) and the tree loses its comments; without, the SQL is None and the tree is
// left as it is.
Processed process_model(const SqlContext& ctx, py::handle k, py::handle v, py::list errors,
                        bool render = true);

// The replaced name of a relation name for a dialect value.
py::str replaced_name(py::handle relation_name, const std::string& dialect_value);

// The optimizer rules of lineage (built on first use: sqlglot is loaded lazily).
py::tuple lineage_rules();

// ---- qualification and optimization (parse.qualify.cpp) ----------------------------------------

// The nodes of `tpl` followed by every parent of its last node, nearest first.
py::tuple get_parents(py::tuple tpl);
// The alias of the nearest CTE among get_parents(tpl), or None.
py::object get_lowest_cte(py::tuple tpl);
// The tree qualified as the library's qualification pass does it with the schema inferred where
// it lacks a relation (identifiers normalized, tables and columns qualified, stars expanded,
// every output named), except that the warehouses' own forms the library does not follow are
// first rewritten into the explicit forms it does (parse.columns.cpp, parse.stars.cpp); what it
// tells besides goes to `notes` when given. `schema` is a mapping, a schema or None.
struct QualifyNotes {
    UnfollowedForms unfollowed;    // the forms left as they are, each once
    bool lateral_queries = false;  // the tree holds a LATERAL subquery
    bool row_functions = false;    // the tree holds a table function among a query's sources
};
py::object qualify_tree(Nodes& nodes, py::object tree, py::object schema, py::object dialect,
                        QualifyNotes* notes = nullptr);
// One OptimizeError per unresolved or ambiguous column of the qualified tree, scope by scope.
py::list validate_qualify_columns_errors(py::handle expression);
// The tree qualified against the schema, and the errors of its columns; a tree with such errors is
// qualified again without the schema and checked again: (tree, list of OptimizeError).
py::tuple qualify_sql_item(Nodes& nodes, py::object ast_, py::object filtered_schema,
                           py::object dialect, QualifyNotes* notes = nullptr);
// Columns qualified by a relation's bare name get its replaced name as their qualifier.
void resolve_bare_table_qualifiers(Nodes& nodes, py::handle tree);
// Each derived table that reads the sources before it in its query (DuckDB's implicit LATERAL)
// made the LATERAL subquery it is.
void make_implicit_laterals_explicit(Nodes& nodes, py::handle tree);
// An UNNEST WITH ORDINALITY without a column alias list given the warehouse's column names.
void name_unnest_ordinality(Nodes& nodes, py::handle tree, bool postgres);
// Every alias that names a source of a query made unique within the tree, its columns with it.
void unique_source_aliases(Nodes& nodes, py::handle tree);
// Marks the role of every column and subquery in the query as written (ROLE_META_KEY).
void mark_column_roles(Nodes& nodes, py::handle tree);
// The tree optimized with `rules` (the tree itself when there are none).
py::object optimize_sql_item(py::object ast_, py::object filtered_schema, py::object dialect,
                             py::object rules);

// ---- queries that read no rows (parse.empty.cpp) -----------------------------------------------

// `text` without the alias dbt's `--empty` gives its derived tables where the adapter requires
// one (`_dbt_limit_subq_<name>`): the model's own alias may follow it, which no parser takes.
py::object drop_empty_aliases(const std::string& dialect_value, py::object text);
// Each derived table dbt's `--empty` writes for a ref or a source (`SELECT * FROM relation WHERE
// FALSE`, perhaps with `LIMIT 0`, perhaps aliased) replaced by the relation it wraps. `sql` is the
// text the tree was parsed from.
void read_empty_relations(Nodes& nodes, py::handle tree, py::handle sql);
// Whether a WHERE or JOIN ... ON condition of the tree holds what the optimizer's simplification
// could fold (a constant, a conditional function, a column read twice), or none of its columns.
// `nodes` refined with condition_classes.
bool conditions_may_fold(Nodes& nodes, py::handle tree);
// `rules` with the library's predicate pushdown replaced by one that keeps as written the WHERE
// and JOIN ... ON conditions its simplification would empty of columns or fold into FALSE.
py::tuple rules_keeping_conditions(py::tuple rules);

// ---- the forms of qualification (parse.columns.cpp, parse.stars.cpp) ---------------------------

// Which of the forms qualification rewrites a tree holds at all (one walk per model, so that a
// model without them pays nothing more per scope).
struct FormsIn {
    bool columns_calls = false;    // a call of DuckDB's COLUMNS
    bool star_modifiers = false;   // a star with a pattern, EXCLUDE, REPLACE or RENAME
    bool qualified_stars = false;  // a star with a qualifier (`t.*`, a struct's `payload.*`)
    bool natural = false;          // a NATURAL JOIN
    bool group_all = false;        // GROUP BY ALL
    bool by_name = false;          // a set operation BY NAME
    bool alias_lists = false;      // a relation with a column alias list (`t AS o(a, b)`)
    bool bound_variables = false;  // a lambda or a list comprehension
    bool lateral_queries = false;  // a LATERAL subquery
    bool row_functions = false;    // a table function (UNNEST, FLATTEN, range, ...)
};
FormsIn forms_in(Nodes& nodes, py::handle tree);

// A list argument of a node (an empty list when it is absent).
py::list list_arg(py::handle node, const char* key);

// Calls fn(node) for the nodes of a projection or clause that belong to its own query: the walk
// stops at nested queries.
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

// The scope's star forms replaced by the projections they stand for (parse.stars.cpp).
void expand_star_forms(Nodes& nodes, py::handle scope, py::handle resolver, const FormsIn& forms,
                       const py::dict& using_tables, const py::set& pseudocolumns,
                       py::handle schema, UnfollowedForms* unfollowed);

// Defines the SQL-level functions of the module on `m`.
void define_sql_functions(py::module_& m);

}  // namespace morvalink::cli::lineage::parse
