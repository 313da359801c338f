// One column-lineage call: the selection's lookups, each model's column graph added into the
// accumulated graph as soon as its tree is ready, and the lineage result. Private to
// morvalink.cli.lineage.lineage.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "morvalink/cli/lib/errors.hpp"
#include "morvalink/cli/lineage/lineage.graph.hpp"
#include "morvalink/cli/lineage/parse.hpp"

namespace morvalink::cli::lineage {

class LineageRun {
  public:
    LineageRun(py::object proj, py::object lineage_filters);

    // The selection: the model graph of the selected models (node ids, child to parent) and the
    // project's name lookups (relation name -> replaced name, node id -> relation name) and the
    // catalog's columns by replaced name.
    void begin(py::object table_dag, py::object find_replace_dict, py::object node_lookup,
               py::object schema_replaced);
    // The same with the selected models given as their replaced names, models before the models
    // they read (a pool worker gets them so from the parent).
    void begin_ordered(py::list models, py::object find_replace_dict, py::object node_lookup,
                       py::object schema_replaced);
    // The selected models as begin_ordered takes them.
    py::list ordered_models() const { return models_; }
    // One model's qualified and optimized tree (consumed) and its SQL text (rendered when a
    // record needs it); `recorded`: the preparation gave the model a record; `unfollowed`: the
    // forms its qualification left as they are.
    void add_model(const std::string& model_name, py::handle node_id, py::handle tree,
                   const std::function<py::object()>& render_sql, bool recorded,
                   const parse::UnfollowedForms& unfollowed = {});
    // One model as the preparation gives it (its tree consumed): add_model when it has a tree.
    // Both roads run it for every model, in one process or in the pool's workers.
    void add_prepared(parse::ModelResult& r);
    // The lineage result: (column graph, table graph, error records, original file paths).
    py::tuple finish(py::object schema_replaced, py::object table_dag_with_parents,
                     py::object errors, py::object original_file_paths);

    // The whole call: preparation of the selected models, then the steps above.
    py::tuple execute(py::object node_ids, py::object predecessor_depth,
                      py::object successor_depth);

    // For the process pool (lineage.pool.cpp). In a worker: what add_model drew since the last
    // call, as plain data (the nodes in order, the edges in order as (from, to, kinds) by node
    // position, the records as fields), and the run starts afresh. In the parent: adds that into
    // the selection's graph and records exactly as add_model would have added it.
    py::tuple take_model();
    void apply_model(const std::string& model_name, py::handle taken);

  private:
    void draw_model(const std::string& model_name, py::handle node_id, py::handle tree,
                    const std::function<py::object()>& sql, bool recorded,
                    const parse::UnfollowedForms& unfollowed);
    // The edges of one model's column graph added to the selection's graph, with the records of
    // what could not be drawn.
    void add_model_edges(const std::string& model_name, py::handle node_id, ModelGraph& mg,
                         const std::function<py::object()>& sql, bool recorded,
                         const parse::UnfollowedForms& unfollowed);
    // The edges of the model's graph between columns the catalog lists, into the selection's
    // graph; the columns it lacks, edges into (`unknown`) and out of (`unlisted`), are noted.
    // Returns the number of edges drawn.
    size_t add_listed_edges(const ModelGraph& mg, std::vector<std::string>& unknown,
                            std::vector<std::string>& unlisted);
    // The message of a record of what the model step left out: columns the catalog lacks, and
    // the forms qualification left as they are.
    std::string left_out_columns(const std::string& model_name,
                                 const std::vector<std::string>& columns) const;
    std::string unfollowed_message(const parse::UnfollowedForm& form) const;
    // The record of a model that reads relations of the project and got no edge at all.
    void record_no_edge(const std::string& model_name, py::handle node_id, const ModelGraph& mg,
                        const std::function<py::object()>& sql, bool recorded);
    bool listed_column(const std::string& name) const;
    void add_catalog_columns(py::handle schema_replaced, py::handle table_dag_with_parents);
    KindGraph renamed_graph(py::handle table_dag_with_parents) const;
    std::string relation_name(const std::string& replaced) const;
    std::string relation_column(const std::string& name) const;
    py::object record(py::handle node_id, lib::errors::Kind kind, const std::string& msg,
                      py::handle sql);

    py::object proj_;
    py::object lineage_filters_;
    std::optional<Ctx> ctx_;
    uint8_t admitted_;
    py::object find_replace_dict_, node_lookup_;
    std::unordered_set<std::string> table_nodes_;
    std::unordered_map<std::string, size_t> model_rank_;
    // Lower-cased catalog columns of each relation (by replaced name) that has any, the same in
    // the catalog's order and case, and the relation name of each replaced name.
    std::unordered_map<std::string, std::unordered_set<std::string>> catalog_columns_;
    std::unordered_map<std::string, std::vector<std::string>> catalog_order_;
    std::unordered_map<std::string, std::string> relation_of_;
    py::list models_;
    KindGraph acc_;
    std::vector<std::pair<std::string, py::object>> records_;  // model name, error record
};

}  // namespace morvalink::cli::lineage
