// Class-building helpers of the glue layer: properties, class methods, subclasses and record
// classes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pyx/pyx.hpp"

namespace pyx {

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

// A record class `name` on module `m`: a plain class (instances keep their fields in __dict__,
// pickle by reference to the module) whose __init__ takes `fields` in order, by position or by
// name (a field's default_ makes it optional), and keeps each as the attribute of its name.
// `members` adds methods and constants, as for plain_class.
inline py::object record_class(py::module_& m, const char* name, const std::vector<Param>& fields,
                               const std::string& doc, Members members = {}) {
    std::vector<Param> params{{"self"}};
    params.insert(params.end(), fields.begin(), fields.end());
    const std::string module = py::str(m.attr("__name__"));
    py::object init = make_callable(module, std::string(name) + ".__init__", params,
                                    [](py::args, py::kwargs kw) -> py::object {
                                        py::object self = kw["self"];
                                        for (auto item : kw)
                                            if (!py::str(item.first).equal(py::str("self")))
                                                py::setattr(self, item.first, item.second);
                                        return py::none();
                                    });
    members.insert(members.begin(), {"__init__", method(init)});
    return plain_class(m, name, members, doc);
}

}  // namespace pyx
