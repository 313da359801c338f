// DBTProject: a project method run in a child interpreter while installed modules' source files
// are patched.
//
// The child runs the method's own Python source text. Methods written in Python (for instance in
// a subclass of DBTProject) have one; the methods of this package are compiled and have none, so
// for them the patched run raises TypeError (after the patched files are restored).
#include <string>

#include "morvalink/cli/project.parts.hpp"
#include "morvalink/cli/utils/packages.hpp"

namespace morvalink::cli::project {

namespace {

// The constructor parameters among a project's fields: the child's constructor takes these and
// ignores every other keyword, so they are all that rebuilds the project there.
const char* const CARRIED_FIELDS[] = {"dbt_root_path", "dialect", "version", "target_path",
                                      "deferral_target_path"};

// Source text that rebuilds `value`: enumeration members as their value text; None when its
// representation is not a literal.
py::object literal_text(py::object value) {
    if (py::isinstance(value, pyx::attr("enum", "Enum"))) value = value.attr("value");
    py::str text = py::repr(value);
    try {
        pyx::attr("ast", "literal_eval")(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_SyntaxError)) throw;
        return py::none();
    }
    return text;
}

std::string joined(const py::list& parts) {
    return pyx::str(py::str(", ").attr("join")(parts));
}

py::object child_call(py::object wrapper, py::args args, py::kwargs kwargs) {
    return call_with_dialect_entry(
        wrapper, "_morvalink_patches", args, kwargs,
        [&](py::object proj, py::object table, const std::function<py::object()>&) {
            namespace packages = utils::packages;
            py::object method = wrapper.attr("__wrapped__");
            if (!py::isinstance<py::dict>(table))
                pyx::raise(PyExc_TypeError, "a patch table must be a dict of module names");
            py::dict undo = packages::fix_imports(py::reinterpret_borrow<py::dict>(table));
            return pyx::finally(
                [&]() {
                    py::object fn = method;
                    while (py::hasattr(fn, "__wrapped__")) fn = fn.attr("__wrapped__");
                    py::object source;
                    try {
                        source = pyx::attr("inspect", "getsource")(fn);
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_OSError)) throw;
                        pyx::raise(PyExc_TypeError,
                                   pyx::str(py::getattr(fn, "__qualname__", py::repr(fn))) +
                                       " has no Python source text, so it cannot run in a child "
                                       "interpreter");
                    }
                    py::object decorator_line = pyx::attr("re", "compile")("^\\s*@");
                    py::list kept;
                    for (auto line : source.attr("split")("\n"))
                        if (decorator_line.attr("match")(line).is_none()) kept.append(line);
                    std::string method_text = pyx::str(py::str("\n").attr("join")(kept));

                    py::list positional;
                    for (size_t i = 1; i < py::len(args); ++i) positional.append(py::repr(args[i]));
                    py::list keyword;
                    for (auto item : kwargs)
                        keyword.append(
                            py::str(pyx::str(item.first) + "=" + pyx::str(py::repr(item.second))));
                    py::list attributes;
                    py::dict fields = proj.attr("__dict__");
                    for (const char* name : CARRIED_FIELDS) {
                        if (!fields.contains(name)) continue;
                        py::object text = literal_text(fields[name]);
                        if (!text.is_none())
                            attributes.append(py::str(std::string(name) + "=" + pyx::str(text)));
                    }

                    std::string script = "from morvalink.cli.project import DBTProject\n\n";
                    script += "from typing import *\n";
                    script += "class DecoratorHelper(DBTProject):\n";
                    script += method_text + "\n\n";
                    script += "DecoratorHelper(" + joined(attributes) + ")." +
                              pyx::str(method.attr("__name__")) + "(";
                    if (py::len(positional)) script += joined(positional) + ",";
                    if (py::len(keyword)) script += joined(keyword);
                    script += ")\n";

                    py::list cmd;
                    cmd.append(pyx::attr("sys", "executable"));
                    cmd.append("-c");
                    cmd.append(py::str(script));
                    return run_child_process(cmd, py::none(), py::none());
                },
                [&]() { packages::reverse_fix_imports(undo); });
        });
}

py::object patch_module_temporarily(py::object dialect_module_dict) {
    return pyx::make_decorator(&child_call, "_morvalink_patches", dialect_module_dict);
}

}  // namespace

void add_child_methods(py::module_&, py::object cls) {
    cls.attr("patch_module_temporarily") = pyx::attr("builtins", "staticmethod")(py::cpp_function(
        &patch_module_temporarily, py::arg("dialect_module_dict"),
        "Decorator factory: for dialects with a patch table, the method's source runs in a child "
        "interpreter while the table's modules are patched; returns (stdout, stderr, status)."));
}

}  // namespace morvalink::cli::project
