// Lineage preparation: model selection, relation-name rewriting, parsing, qualification and
// optimization of each selected model's compiled SQL, with per-model error records.
#include "morvalink/cli/lineage/parse.hpp"

#include "pyx/pyx.hpp"

namespace py = pybind11;

namespace morvalink::cli::lineage::parse {

Prepared polyparse_each(py::handle, py::handle, long, long, bool, const PreparedCallback&,
                        const ModelCallback&) {
    pyx::raise(PyExc_NotImplementedError, "polyparse_each");
}

py::list revert_names(py::handle, py::handle, py::handle, bool) {
    pyx::raise(PyExc_NotImplementedError, "revert_names");
}

}  // namespace morvalink::cli::lineage::parse

MORVALINK_MODULE(cli_lineage_parse, m) {
    (void)m;
}
