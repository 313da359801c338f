// Deep merging of nested mappings, from the right end, with deepmerge's always-merging strategy.
#include "pyx/pyx.hpp"

namespace py = pybind11;

namespace morvalink::cli::utils::dictionaries {

namespace {

// Merges dicts[first] onward from the right: for a, b, c the result is always_merger.merge(a,
// merge(b, c)), so later mappings win on conflicts and the recursion is as deep as the count.
py::object merge_from(const py::args& dicts, size_t first) {
    size_t count = dicts.size() - first;
    // One remaining mapping is returned as it is, with no merge.
    if (count == 1) return dicts[first];
    py::object merger = pyx::attr("deepmerge", "always_merger");
    return merger.attr("merge")(dicts[first], merge_from(dicts, first + 1));
}

}  // namespace

py::object merge_dicts(py::args dicts) {
    // Without arguments a new empty dict comes back.
    if (dicts.size() == 0) return py::dict();
    return merge_from(dicts, 0);
}

}  // namespace morvalink::cli::utils::dictionaries

MORVALINK_MODULE(cli_utils_dictionaries, m) {
    m.def("merge_dicts", &morvalink::cli::utils::dictionaries::merge_dicts,
          "Deep-merges the mappings into the first one (the last is merged into the one before "
          "it, and so on); no argument gives a new empty mapping.");
}
