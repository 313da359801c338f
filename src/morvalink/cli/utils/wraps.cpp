// Wrapper objects for the package's decorators (see wraps.hpp).
#include "morvalink/cli/utils/wraps.hpp"

namespace morvalink::cli::utils {

namespace {

// Only the C++ body is held here; py::dynamic_attr gives each instance a __dict__ for
// `__wrapped__` and the state attributes.
struct Wrapper {
    WrapperBody body;
};

void register_wrapper_type() {
    py::module_ root = py::module_::import("morvalink");
    // The class is registered once on the morvalink module, so every wrapper in the process shares
    // this one type.
    if (py::hasattr(root, "_Wrapper")) return;
    py::class_<Wrapper>(root, "_Wrapper", py::dynamic_attr())
        .def("__call__",
             [](py::object self, py::args args, py::kwargs kwargs) -> py::object {
                 // The body gets the wrapper object itself, so it can read `__wrapped__` and its
                 // state attributes.
                 WrapperBody& body = self.cast<Wrapper&>().body;
                 return body(self, args, kwargs);
             })
        .def(
            "__get__",
            [](py::object self, py::object instance, py::object) -> py::object {
                // Looked up on the class, the wrapper comes back as it is. On an instance,
                // types.MethodType binds it, so the instance arrives first in `args`.
                if (instance.is_none()) return self;
                return pyx::attr("types", "MethodType")(self, instance);
            },
            py::arg("instance"), py::arg("owner") = py::none())
        .def("__repr__", [](py::object self) {
            return "<function " + pyx::str(py::getattr(self, "__qualname__", py::str("?"))) + ">";
        });
}

}  // namespace

py::object make_wrapper(py::object wrapped, WrapperBody body, py::dict state) {
    register_wrapper_type();
    py::object obj = py::cast(Wrapper{std::move(body)});
    // update_wrapper runs before the state is set, so a state key overwrites a same-named entry
    // copied from the wrapped __dict__.
    pyx::attr("functools", "update_wrapper")(obj, wrapped);
    for (auto item : state) py::setattr(obj, item.first, item.second);
    return obj;
}

py::object make_decorator(WrapperBody body, const char* key, py::object value,
                          const char* arg_name) {
    // The value lives on the decorator as attribute `key`, where the collector sees it.
    std::string attr_name(key), param(arg_name);
    return pyx::make_stateful_callable(
        "morvalink.cli.utils.wraps", "decorator", {{param}},
        [body = std::move(body), attr_name, param](py::handle self, py::kwargs kw) {
            py::dict state;
            // The value is read from the decorator's attribute at each decoration, not from the
            // `value` first given.
            state[py::str(attr_name)] = self.attr(attr_name.c_str());
            return make_wrapper(kw[param.c_str()], body, state);
        },
        py::dict(py::arg(key) = value));
}

}  // namespace morvalink::cli::utils
