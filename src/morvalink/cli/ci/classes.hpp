// Small class-building helpers shared by the CI and cloud modules: properties, class methods,
// subclasses and the settings read from the environment.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pyx/pyx.hpp"

namespace morvalink::cli::ci {
namespace py = pybind11;

using Members = std::vector<std::pair<std::string, py::object>>;

// property(getter): the getter receives the instance.
inline py::object property(const py::cpp_function& getter) {
    return py::module_::import("builtins").attr("property")(getter);
}

// classmethod(fn): the function receives the class first.
inline py::object classmethod(const py::cpp_function& fn) {
    return py::module_::import("builtins").attr("classmethod")(fn);
}

// A class `name` on module `m` deriving from `bases`, built by the bases' metaclass.
inline py::object subclass(py::module_& m, const char* name, py::tuple bases,
                           const Members& members, const std::string& doc = "") {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    ns["__doc__"] = doc.empty() ? py::object(py::none()) : py::object(py::str(doc));
    for (const auto& [key, value] : members) ns[py::str(key)] = value;
    py::object meta = py::module_::import("builtins").attr("type")(bases[0]);
    py::object cls = meta(name, bases, ns);
    m.attr(name) = cls;
    return cls;
}

// An environment setting: the variable's value when it is set, else `fallback`.
inline py::object setting(const char* name, py::object fallback) {
    return pyx::attr("os", "environ").attr("get")(name, fallback);
}

// A numeric setting (float); a value that is not a number fails with a message naming it.
inline double number_setting(const char* name, double fallback) {
    py::object value = setting(name, py::none());
    if (value.is_none()) return fallback;
    try {
        return py::module_::import("builtins").attr("float")(value).cast<double>();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    pyx::raise(PyExc_ValueError,
               std::string(name) + " must be a number, not " + pyx::str(py::repr(value)));
}

}  // namespace morvalink::cli::ci
