// Scopes that silence or capture the program's standard-output stream (not the file descriptor).
#include "morvalink/cli/utils/functions.hpp"

#include "pyx/lib.hpp"

namespace py = pybind11;

namespace morvalink::cli::utils::functions {

namespace {

const char* MODULE = "morvalink.cli.utils.functions";

py::object sys() {
    return pyx::imp("sys");
}

struct Scope {};

}  // namespace

py::object suppress_stdout() {
    return pyx::attr(MODULE, "_SuppressedStdout")();
}

// Wraps func so that a call returns (printed text, *result) for an iterable result and
// (printed text, result) otherwise. Standard output is put back to the stream in force before
// the call, also when func raises.
py::object capture_output(py::object func) {
    // `func` lives on the wrapper, where the collector sees it.
    return pyx::make_stateful_callable(
        MODULE, "wrapper",
        {{"args", py::object(), py::object(), pyx::Param::VAR_POSITIONAL},
         {"kwargs", py::object(), py::object(), pyx::Param::VAR_KEYWORD}},
        [](py::handle self, py::kwargs kw) -> py::object {
            py::object func = self.attr("_morvalink_func");
            py::tuple args = kw["args"].cast<py::tuple>();
            py::dict kwargs = kw["kwargs"].cast<py::dict>();
            py::object buffer = pyx::lib::string_io()();
            py::object previous = sys().attr("stdout");
            sys().attr("stdout") = buffer;
            py::object printed;
            py::object result = pyx::finally(
                [&]() {
                    py::object r = func(*args, **kwargs);
                    printed = buffer.attr("getvalue")();
                    return r;
                },
                [&]() { sys().attr("stdout") = previous; });

            PyObject* it = PyObject_GetIter(result.ptr());
            if (it == nullptr) {
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
                PyErr_Clear();
                return py::make_tuple(printed, result);
            }
            py::object iterator = py::reinterpret_steal<py::object>(it);
            py::list items;
            items.append(printed);
            for (auto item : iterator) items.append(item);
            return py::tuple(items);
        },
        py::dict("_morvalink_func"_a = func));
}

}  // namespace morvalink::cli::utils::functions

MORVALINK_MODULE(cli_utils_functions, m) {
    using namespace morvalink::cli::utils::functions;
    // The stream opened on entry is the only one closed on exit: a body that put its own stream
    // (or the process's real standard output) in place does not get it closed.
    py::class_<Scope>(m, "_SuppressedStdout", py::dynamic_attr())
        .def(py::init<>())
        .def("__enter__",
             [](py::object self) {
                 py::object devnull = pyx::lib::builtin_open()(pyx::attr("os", "devnull"), "w");
                 self.attr("saved") = sys().attr("stdout");
                 self.attr("devnull") = devnull;
                 sys().attr("stdout") = devnull;
                 return py::none();
             })
        .def("__exit__", [](py::object self, py::args) {
            sys().attr("stdout") = self.attr("saved");
            self.attr("devnull").attr("close")();
            return false;
        });
    {
        py::options options;
        options.disable_function_signatures();
        m.def("suppress_stdout", &suppress_stdout, "A context manager that suppresses stdout.");
    }
    m.def("capture_output", &capture_output, py::arg("func"));
}
