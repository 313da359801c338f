// One column-lineage call: the selection's lookups, each model's column graph added into the
// accumulated graph as soon as its tree is ready, and the lineage result. Private to
// morvalink.cli.lineage.lineage.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "morvalink/cli/lineage/lineage_graph.hpp"

namespace morvalink::cli::lineage {

class LineageRun {
  public:
    LineageRun(py::object proj, py::object lineage_filters);

    // The selection: the model graph of the selected models (node ids, child to parent) and the
    // project's name lookups (relation name -> replaced name, node id -> relation name) and the
    // catalog's columns by replaced name.
    void begin(py::object table_dag, py::object find_replace_dict, py::object node_lookup,
               py::object schema_replaced);
    // One model's qualified and optimized tree (consumed) and its SQL text.
    void add_model(const std::string& model_name, py::handle node_id, py::handle tree,
                   py::handle sql);
    // The lineage result: (column graph, table graph, error records, original file paths).
    py::tuple finish(py::object schema_replaced, py::object table_dag_with_parents,
                     py::object errors, py::object original_file_paths);

    // The whole call: preparation of the selected models, then the steps above.
    py::tuple execute(py::object node_ids, py::object predecessor_depth,
                      py::object successor_depth);

  private:
    py::object record(py::handle node_id, py::object type, const std::string& msg, py::handle sql);

    py::object proj_;
    Ctx ctx_;
    uint8_t admitted_;
    py::object find_replace_dict_, node_lookup_;
    std::unordered_set<std::string> table_nodes_;
    std::unordered_map<std::string, size_t> model_rank_;
    // Lower-cased catalog columns of each relation (by replaced name) that has any, and the
    // relation name of each replaced name.
    std::unordered_map<std::string, std::unordered_set<std::string>> catalog_columns_;
    std::unordered_map<std::string, std::string> relation_of_;
    KindGraph acc_;
    std::vector<std::pair<std::string, py::object>> records_;  // model name, error record
};

}  // namespace morvalink::cli::lineage
