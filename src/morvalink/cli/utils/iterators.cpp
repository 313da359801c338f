// Looking past the first element of a sequence, and past the first element containing a text.
#include "pyx/pyx.hpp"

namespace py = pybind11;

namespace morvalink::cli::utils::iterators {

// Whether some element after the first is truthy (an iterator is consumed up to that element).
bool has_multiple_elements(py::object iterator) {
    py::object builtins = pyx::imp("builtins");
    py::tuple copies = pyx::attr("itertools", "tee")(iterator);
    py::object rest = copies[1];
    builtins.attr("next")(rest, py::none());
    return pyx::truthy(builtins.attr("any")(rest));
}

// The elements after the first one that contains `text`; empty when none does.
py::list get_values_after(py::object lst, py::object text) {
    py::list out;
    bool found = false;
    for (auto element : lst) {
        if (found) {
            out.append(element);
            continue;
        }
        int hit = PySequence_Contains(element.ptr(), text.ptr());
        if (hit < 0) throw py::error_already_set();
        found = hit == 1;
    }
    return out;
}

}  // namespace morvalink::cli::utils::iterators

MORVALINK_MODULE(cli_utils_iterators, m) {
    using namespace morvalink::cli::utils::iterators;
    m.def("has_multiple_elements", &has_multiple_elements, py::arg("iterator"));
    m.def("get_values_after", &get_values_after, py::arg("lst"), py::arg("text"));
}
