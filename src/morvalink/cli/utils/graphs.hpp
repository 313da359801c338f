// The C++ API of morvalink.cli.utils.graphs that other modules call: selection of a graph's nodes
// by depth, and a node's bypass.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cli::utils::graphs {
namespace py = pybind11;

// For each entry i of `cur_outs` (a list of lists), in order: the nodes of `node_list` are
// appended to it and, unless depth_increases[i] is 0, the nodes within that many edges of them on
// `dag`, breadth first (None: every node they reach); the entry is then replaced by a new list of
// its distinct members in first-seen order, without the ids that begin with "source." or "seed."
// when exclude_sources[i] is true. Returns `cur_outs`.
py::object add_parents(py::object dag, py::list cur_outs, py::object node_list,
                       py::object depth_increases, py::object exclude_sources);

// Removes `node` from `g` (a graph-library graph), joining each of its predecessors to each of
// its successors; with `preserve_ntype` the new edges carry the kinds ("ntype") of the path they
// replace. Returns `g`.
py::object remove_node_and_reconnect(py::object g, py::object node, bool preserve_ntype = false);

}  // namespace morvalink::cli::utils::graphs
