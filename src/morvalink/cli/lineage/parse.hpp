// C++ API of morvalink.cli.lineage.parse: the table-only lineage, and for the column lineage the
// lineage preparation that hands every model's processed SQL to a callback as soon as it is ready.
#pragma once

#include <pybind11/pytypes.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace morvalink::cli::lineage::parse {

namespace py = pybind11;

// The separator that stands for each dot of a relation name inside a replaced name.
inline constexpr const char* SEPARATOR = "_____";

// Key of the meta mapping of columns and queries that holds their role in the query as written,
// marked before optimization: (kind name, owner) where the owner is the output column of the
// projection whose subquery the node stood in, or None.
inline constexpr const char* ROLE_META_KEY = "morvalink_role";

// Why qualification left a form of a model's SQL as it is (the lineage cannot follow it).
enum class Unfollowed : uint8_t {
    COLUMNS_LAMBDA,    // COLUMNS picks its columns with a lambda
    COLUMNS_SEVERAL,   // one projection holds several COLUMNS calls, or one with several arguments
    PATTERN,           // a pattern the lineage cannot match names with as the warehouse does
    UNKNOWN_COLUMNS,   // the catalog does not list the columns of `relation`
    NO_STRUCT_FIELDS,  // the catalog gives the column `relation` no struct type with fields
    UNKNOWN_SIDE,      // the columns of a side of a UNION BY NAME are not known
};

// One form qualification left as it is: its text, the relation it joins when it is a join (a
// replaced name for a relation of the project, else the name as written; appended to the text),
// why, and the relation (or relation.column) the reason names, in the same way.
struct UnfollowedForm {
    std::string form;
    std::string joined;
    Unfollowed why;
    std::string relation;

    bool operator==(const UnfollowedForm& o) const { return form == o.form && joined == o.joined; }
};
using UnfollowedForms = std::vector<UnfollowedForm>;

// The library's column qualification (sqlglot's qualify_columns), scope by scope in the order
// traverse_scope gives them, with the steps a caller adds or puts in place of the library's. Per
// scope: a resolver, the column lists of CTEs and derived tables popped, `at_start`, the USING
// joins rewritten (`expand_using`, else the library's), `before_columns`, alias references
// expanded before (empty schema) or after the columns are qualified, then (unless the scope is a
// table function) stars expanded and outputs named, `after_outputs`, GROUP BY positions expanded,
// `after_group`, ORDER BY expanded, `after_scope`. `schema` is a sqlglot Schema; `infer_schema`
// None takes the schema's emptiness. Returns the tree it was given.
struct ColumnStage {
    std::function<void(py::handle scope, py::handle resolver)> at_start;
    std::function<py::dict(py::handle scope, py::handle resolver)> expand_using;
    std::function<void(py::handle scope, py::handle resolver, const py::dict& using_tables)>
        before_columns;
    std::function<void(py::handle scope)> after_outputs;
    std::function<void(py::handle scope)> after_group;
    std::function<void(py::handle scope, py::handle resolver)> after_scope;
};
py::object qualify_columns_stage(py::object tree, py::object schema, bool expand_alias_refs,
                                 py::object infer_schema, const ColumnStage& steps);

// The values one preparation shares between all its models. Every field is complete when
// `on_prepared` runs (before the first model), except `errors`, which still grows while the
// models are processed (records of the per-model processing are appended in model order).
struct Prepared {
    py::object dialect;                        // the project's DBTDialect member
    py::dict schema_replaced;                  // replaced name -> {folded column -> folded type}
    py::object table_dag;                      // subgraph view of the model graph (full_node_list)
    py::object table_dag_with_parents;         // subgraph view (full_node_list_with_parents)
    py::list full_node_list;                   // selected nodes, no sources or seeds
    py::list full_node_list_with_parents;      // selected nodes and one more ancestor level
    py::list errors;                           // MorvalinkCliError records of the whole run
    py::dict find_replace_dict;                // relation name -> replaced name (whole project)
    py::dict node_lookup;                      // node id -> relation name (whole project)
    py::dict node_lookup_inv;                  // relation name -> node id
    py::dict table_nodes_original_file_paths;  // node id -> original file path
};

// One model after rewriting, parsing, qualification and optimization. `ast` and `sql` are None
// when the model failed (its records are in `errors`); a model with qualification records keeps
// both. The tree belongs to the receiver: nothing else holds it once the callback returns.
struct ModelResult {
    py::object node_id;          // the model's node id
    py::object relation_name;    // its relation name (key of find_replace_dict)
    py::object key;              // its replaced name (or the relation name when it has none)
    py::object sql;              // processed SQL rendered in the dialect (comments kept), or None
    py::object ast;              // processed syntax tree without comments, or None
    py::list errors;             // this model's records (also appended to Prepared::errors)
    UnfollowedForms unfollowed;  // the forms its qualification left as they are
    // The processed SQL: `sql` when the preparation rendered it; otherwise (`sql` None, `ast`
    // keeping its comments) the model is prepared again to render it, the same text, for the
    // few models whose records need it. Valid while the preparer lives.
    std::function<py::object()> render_sql;
};

using PreparedCallback = std::function<void(Prepared&)>;
using ModelCallback = std::function<void(ModelResult&)>;
// Takes over the per-model step of a preparation (a process pool, for one). `selected`, when
// set, is told the number of selected models as soon as the selection is known, before the
// lookups, compiled SQL and schema are read (a pool can start its processes meanwhile). `run`
// receives the shared values and the models to process, a list of (relation name, compiled
// SQL) in the preparation's order, and returns true when it has processed them all, having
// appended each model's records to `errors` in that order; false leaves them to the
// preparation's own loop.
struct ModelsRunner {
    std::function<void(size_t selected)> selected;
    std::function<bool(Prepared&, py::list models)> run;
};

struct SqlContext;

// The per-model step of the preparation: one model's compiled SQL rewritten, parsed, qualified
// and optimized. Built once from the preparation's shared values (in the preparation, or in a
// worker process from copies of them); `prepare` is what every road runs for each model.
class ModelPreparer {
  public:
    ModelPreparer(py::handle dialect, py::handle find_replace_dict, py::handle schema_replaced,
                  py::handle node_lookup_inv, bool use_for_lineage);
    ~ModelPreparer();
    ModelPreparer(ModelPreparer&&) noexcept;
    // The model with relation name `k` and compiled SQL `v` (present, not empty); its records
    // are in the result's `errors` only. Without `render`, the SQL is rendered only when
    // asked for (`render_sql`): rendering costs as much as a tenth of the preparation.
    ModelResult prepare(py::handle k, py::handle v, bool render = true) const;

  private:
    std::unique_ptr<SqlContext> ctx_;
};

// The lineage preparation of `polyparse` (same selection, lookups, schema, compiled SQL and
// per-model processing, same records in the same order), streamed: `on_prepared` runs once
// before the first model, `on_model` once per selected model whose compiled SQL is present and
// not empty, in the preparation's order (manifest order), right after that model is processed.
// Selected models whose compiled SQL is missing are compiled by one dbt compile before the
// first model. `run_models`, when given, may take over the per-model step (`on_model` is then not
// called). Without `render_sql`, the models' SQL is rendered only when asked for (see
// ModelResult). Returns the shared values with `errors` complete. A caller that adds records of
// its own should keep them apart and append them after the call, so the preparation's records
// come first. `proj` is a DBTProject with manifest and catalog loaded; `node_ids` None or a list.
Prepared polyparse_each(py::handle proj, py::handle node_ids, long adj_predecessor_depth,
                        long adj_successor_depth, bool use_for_lineage,
                        const PreparedCallback& on_prepared, const ModelCallback& on_model,
                        const ModelsRunner& run_models = {}, bool render_sql = true);

// The parse result of the lineage preparation (polyparse_each collected): the nine values
// (compiled SQL and trees by replaced name, the schema, the two table graphs, the error records,
// the name lookups and the original file paths). `node_ids` None or a list.
py::tuple polyparse(py::object proj, py::object node_ids, long adj_predecessor_depth,
                    long adj_successor_depth, bool use_for_lineage);

// The table-only lineage result of the models within the depths of `node_ids` (None: every
// model): an empty column graph and the table graph of the wider selection as node-link data
// (edges downstream), the records of requested ids the model graph does not hold
// (unknown_node_records), and the source file path of each node of the wider selection. `proj` is
// a DBTProject with its manifest loaded.
py::tuple get_table_lineage_only(py::object proj, py::object node_ids, long predecessor_depth,
                                 long successor_depth);

// One record per distinct requested id that the project's model graph (built) does not hold: for
// an id the manifest does not know, "Node not found: " and the id's last part;
// for a node of the manifest's "nodes" that the lineage does not cover (a data test, ...), a
// record naming what it is. Ids of the manifest's other sections (macros, exposures, disabled
// nodes, ...) select nothing without a record. None for absent `node_ids`.
py::list unknown_node_records(py::handle proj, py::handle node_ids);

// Dotted names whose first part is a replaced name turned back into node-id names: the first
// part goes through `find_replace` (replaced name -> relation name) and then `lookup` (relation
// name -> node id) when both know it; with `lower`, the last part is lower-cased. With
// `one_column`, everything after the first dot is one part (a column name that holds dots).
// One entry per name, same order (a list of str).
py::list revert_names(py::handle names, py::handle find_replace, py::handle lookup,
                      bool lower = true, bool one_column = false);

}  // namespace morvalink::cli::lineage::parse
