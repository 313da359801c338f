// Column graphs of single models: the query sources of a model, the typed edges of each source,
// and the splicing of intermediate columns. Private to morvalink.cli.lineage.lineage.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pyx/pyx.hpp"
#include "pyx/sqltree.hpp"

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
};

// ---- the syntax-tree classes and dialect facts of one call -----------------------------------

using namespace pyx::sqltree;

// Marks a projection's node types as passing columns through unchanged: Select, Alias, Column,
// Identifier, DataType (by class name).
inline constexpr uint32_t F_WHITELIST = F_FREE;

// The class tests of the lineage's walks (with F_WHITELIST) and the dialect's facts.
struct Ctx : Nodes {
    explicit Ctx(py::object dialect);

    py::object dialect;         // handed to the SQL library as it is
    std::string dialect_value;  // "duckdb", "bigquery", ...
    bool backtick = false;      // identifiers are quoted with backticks in this dialect
    bool digit_start_ok = true;
    std::unordered_set<std::string> reserved;  // the dialect generator's reserved words
};

// Removes every double quote from `s`.
inline void erase_quotes(std::string& s) {
    s.erase(std::remove(s.begin(), s.end(), '"'), s.end());
}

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

// The column's SQL text (in the dialect, or in the library's default form) with every double
// quote removed: how the lineage names the column it reads.
std::string column_text(Ctx& c, py::handle col, bool in_dialect);

// ---- rows made from a column's elements (lineage.rows.cpp) ------------------------------------

// A table function that is a source of a query (in its FROM clause, a join or a LATERAL VIEW):
// UNNEST, FLATTEN, EXPLODE, generate_series, ...
struct RowFunction {
    py::object call;                   // the function call
    py::object aliased;                // the node that carries its alias (LATERAL, UNNEST, table)
    py::object select = py::none();    // the query it is a source of
    std::string alias;                 // its alias as written
    std::vector<std::string> columns;  // its column alias list
    std::string offset;                // its WITH OFFSET (WITH ORDINALITY) column
    std::string value_name;  // BigQuery: its value column's name, which stands for its alias
    std::string name;        // the name the lineage qualifies its columns with, one per function
    std::vector<std::string> read;  // its columns that the query reads
};
// The table functions among `nodes` (the nodes of a model's tree).
std::vector<RowFunction> row_functions(Ctx& c, const std::vector<py::object>& nodes);
// The columns that read each function get its own name as their qualifier (aliases such as `t`
// or `f` repeat from one query to the next), and the function notes which it yields.
void name_row_functions(Ctx& c, std::vector<RowFunction>& functions);
// The edges from each column a function yields to the columns its arguments read: "as_is" for an
// element that passes through unchanged, "transform" for a key, a path, a field or a generated
// value, none for an ordinality, offset or index.
void draw_row_functions(Ctx& c, KindGraph& g, const std::vector<RowFunction>& functions);

// The column graph of one model's qualified and optimized tree (consumed). `catalog_columns`:
// the model's columns as the catalog lists them, in order, or none.
ModelGraph model_graph(Ctx& c, const std::string& model_name, py::handle tree,
                       const std::unordered_set<std::string>& table_nodes,
                       const std::vector<std::string>* catalog_columns = nullptr);

}  // namespace morvalink::cli::lineage
