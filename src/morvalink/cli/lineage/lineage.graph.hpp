// Column graphs of single models: the query sources of a model, the typed edges of each source,
// and the splicing of intermediate columns. Private to morvalink.cli.lineage.lineage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pyx/pyx.hpp"

namespace morvalink::cli::lineage {
namespace py = pybind11;

// ---- kinds of column dependency --------------------------------------------------------------

enum Kind : uint8_t {
    AS_IS = 1,
    TRANSFORM = 2,
    FILTER = 4,
    HAVING = 8,
    QUALIFY = 16,
    GROUP_BY = 32,
    JOIN_KEY = 64,
};
inline constexpr uint8_t ALL_KINDS = 127;

// The kinds an edge may keep under the caller's filter values (an empty or absent list: all).
uint8_t admitted_kinds(py::handle lineage_filters);
// The clause kinds: a path that meets one of them is that kind of dependency.
inline constexpr uint8_t CLAUSE_KINDS = FILTER | HAVING | QUALIFY | GROUP_BY | JOIN_KEY;
// The kinds of a path made of an upstream hop (nearer the relation the data comes from) and a
// downstream hop: the first clause kind seen from the upstream side is the path's kind; a path
// without one is "as_is" when both hops are, else "transform". Hops with several kinds are
// parallel paths, whose kinds unite.
uint8_t compose_kinds(uint8_t upstream, uint8_t downstream);
// The kind names of a mask, as a new list.
py::list kind_list(uint8_t mask);
// The mask of a list of kind names (unknown names add nothing).
uint8_t kinds_of_list(py::handle names);

// ASCII letters of `s` in lower case.
std::string lower_case(std::string s);

// ---- a small directed graph with kind sets on its edges ---------------------------------------

struct KindGraph {
    std::vector<std::string> names;
    std::unordered_map<std::string, int> index;
    std::vector<std::unordered_map<int, uint8_t>> out, in;
    std::vector<char> alive;
    std::vector<std::vector<int>> out_order;  // edge insertion order per node

    int node(const std::string& name);
    int find(const std::string& name) const;
    // Adds the kinds to the edge from -> to (the edge is made when missing).
    void add_edge(int from, int to, uint8_t kinds);
    void remove(int n);
    size_t live_nodes() const;
};

// ---- the syntax-tree classes and dialect facts of one call -----------------------------------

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
    F_PIVOT = 1u << 25,
    F_WHITELIST = 1u << 24,  // Select, Alias, Column, Identifier, DataType (by class name)
};

struct Ctx {
    explicit Ctx(py::object dialect);

    py::object dialect;         // handed to the SQL library as it is
    std::string dialect_value;  // "duckdb", "bigquery", ...
    bool backtick = false;      // identifiers are quoted with backticks in this dialect
    bool digit_start_ok = true;
    std::unordered_set<std::string> reserved;  // the dialect generator's reserved words

    uint32_t flags(py::handle node);

  private:
    pyx::TypeFlags types_;
};

// ---- tree access -------------------------------------------------------------------------------

// args[key] of a node, or None.
py::object arg(py::handle node, const char* key);
// Expression.text(key) as the library gives it.
std::string text_of(Ctx& c, py::handle field);
// Expression.alias as the library gives it.
std::string alias_of(Ctx& c, py::handle node);
// Every node of the tree in the library's breadth-first order (the root first).
std::vector<py::object> bfs(Ctx& c, py::handle root);

// ---- the model step -----------------------------------------------------------------------------

struct Source {
    std::string name;
    py::object tree;
    py::object leftmost;  // the left-most branch of the set operation it belongs to, or None
};

// The query sources of a CTE node or of a model's tree: the branches of the set-operation chain at
// the top of its query, or the query itself.
std::vector<Source> union_sources(Ctx& c, py::handle ast, const std::optional<std::string>& name);

// The role a query or column kept from the SQL as written (see parse::ROLE_META_KEY).
struct Role {
    uint8_t kind = 0;    // one kind, or 0 for none
    bool owned = false;  // read for one projection's output column alone
    std::string owner;
};
// The role of a query marked before optimization (also through a query wrapped around it).
Role query_role(Ctx& c, py::handle query);

// The typed edges of one query source, drawn into `g` (every kind). `query_roles` holds the
// roles of the model's sources that stand for subqueries, by name. `output_names`, when given,
// names the source's output columns by position instead of the names its projections give.
void draw_source(Ctx& c, KindGraph& g, const Source& src,
                 const std::unordered_map<std::string, Role>& query_roles,
                 const std::vector<std::string>* output_names = nullptr);

struct ModelGraph {
    KindGraph g;                      // output column -> relation column, kinds per edge
    std::optional<py::object> cycle;  // the cycle's edges (list of pairs) when one was found
    // The names of the tables the model's queries read, CTEs left out (replaced names for the
    // project's relations).
    std::vector<std::string> tables_read;
};

// The names the model's relation gives its output columns: the catalog's (`catalog_columns`, in
// the relation's order) by position when the final projection has as many columns and agrees
// with them wherever it names a column once and the catalog lists that name (else the catalog
// is older than the SQL); empty to keep the names the projections give (`projected`).
std::vector<std::string> output_column_names(const std::vector<std::string>& projected,
                                             const std::vector<std::string>* catalog_columns);

// The names that stand before a "(" at the start of `text` or right after an "=" in it (a list
// of str): how the pass-through test reads node types off a tree's textual form. The pattern
// keeps its quirks on purpose (a name after a space is not found; the lazy match ends at the
// first "(" of a run without white space), since "as_is" and "transform" results rest on them.
py::object call_names(py::handle text);

// The column graph of one model's qualified and optimized tree (consumed). `catalog_columns`:
// the model's columns as the catalog lists them, in order, or none.
ModelGraph model_graph(Ctx& c, const std::string& model_name, py::handle tree,
                       const std::unordered_set<std::string>& table_nodes,
                       const std::vector<std::string>* catalog_columns = nullptr);

}  // namespace morvalink::cli::lineage
