// Wrapper objects for decorators: callable, bound like a function on a class, carrying the
// wrapped callable's name, documentation and `__wrapped__`.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cli::utils {
namespace py = pybind11;

// The body receives the wrapper itself first: Python values that it needs live in the wrapper's
// __dict__ (`__wrapped__`, and what `state` holds), so the collector sees them.
using WrapperBody = std::function<py::object(py::object self, py::args, py::kwargs)>;

// A callable that runs `body` with the call's own arguments; functools.update_wrapper has copied
// `wrapped`'s name, qualified name, module, documentation and __dict__, and set `__wrapped__`, so
// inspect.signature of the wrapper gives the wrapped callable's parameters. Used as a class
// attribute it binds to the instance as a method would.
// Each item of `state` becomes an attribute of the wrapper.
py::object make_wrapper(py::object wrapped, WrapperBody body, py::dict state = py::dict());

// A decorator (one argument, named `arg_name`) that wraps its argument with make_wrapper, `body`
// and the one state attribute `key` = `value`: the shape of every decorator factory here.
py::object make_decorator(WrapperBody body, const char* key, py::object value,
                          const char* arg_name = "method");

}  // namespace morvalink::cli::utils
