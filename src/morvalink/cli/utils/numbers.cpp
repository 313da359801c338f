// Rounding to significant digits.
#include "morvalink/cli/utils/numbers.hpp"

namespace py = pybind11;

namespace morvalink::cli::utils::numbers {

py::object adjusted_round(py::object x, py::object sig) {
    py::object builtins = pyx::imp("builtins");
    py::object round = builtins.attr("round");
    if (x.equal(py::int_(0))) return py::int_(0);
    py::object limit = builtins.attr("pow")(10, sig);
    if (pyx::checked(PyObject_RichCompareBool(x.ptr(), limit.ptr(), Py_GT))) return round(x, 0);
    py::object math = pyx::imp("math");
    py::object magnitude = math.attr("floor")(math.attr("log10")(builtins.attr("abs")(x)));
    py::object places = sig - magnitude - py::int_(1);
    return round(x, places);
}

}  // namespace morvalink::cli::utils::numbers

MORVALINK_MODULE(cli_utils_numbers, m) {
    m.def("adjusted_round", &morvalink::cli::utils::numbers::adjusted_round, py::arg("x"),
          py::arg("sig") = 2);
}
