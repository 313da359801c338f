// Rewrites installed modules' source files by text replacement, and writes them back.
#include "morvalink/cli/utils/packages.hpp"

#include <string>

#include "pyx/lib.hpp"

namespace morvalink::cli::utils::packages {

// Writes each saved source text back to its file (replacing it in one step, so a process that
// imports the module meanwhile reads one whole text); a file that no longer exists is skipped.
void reverse_fix_imports(py::dict reverse_helper) {
    for (auto item : reverse_helper) {
        py::tuple entry = py::reinterpret_borrow<py::object>(item.second);
        if (pyx::lib::exists(entry[0])) pyx::write_text(entry[0], entry[1]);
    }
}

// Imports every module of `module_dict` (name -> [(text to find, replacement), ...]), then
// rewrites each one's source file with the pairs applied in order (each file replaced in one
// step, keeping its owner and permission bits); returns the undo table
// name -> (source path, original source). When a later module fails, the files already rewritten
// are written back before the error goes on.
py::dict fix_imports(py::dict module_dict) {
    py::object import_module = pyx::attr("importlib", "import_module");
    py::dict modules;
    for (auto item : module_dict) modules[item.first] = import_module(item.first);

    py::object getsource = pyx::attr("inspect", "getsource");
    py::dict undo;
    pyx::on_failure(
        [&]() {
            for (auto item : module_dict) {
                py::object module = modules[item.first];
                py::str source = getsource(module);
                py::object text = source;
                for (auto pair : item.second) {
                    py::tuple p = py::reinterpret_borrow<py::object>(pair);
                    text = text.attr("replace")(p[0], p[1]);
                }
                py::object spec = py::getattr(module, "__spec__", py::none());
                if (spec.is_none()) continue;
                py::object origin = py::getattr(spec, "origin", py::none());
                if (origin.is_none() || !pyx::truthy(origin)) continue;
                pyx::write_text(origin, text);
                undo[item.first] = py::make_tuple(origin, source);
            }
        },
        [&]() { reverse_fix_imports(undo); });
    return undo;
}

}  // namespace morvalink::cli::utils::packages

MORVALINK_MODULE(cli_utils_packages, m) {
    namespace p = morvalink::cli::utils::packages;
    using namespace pybind11;
    m.def("fix_imports", &p::fix_imports, arg("module_dict"),
          "Rewrites the named modules' source files by text replacement; returns the undo table.");
    m.def("reverse_fix_imports", &p::reverse_fix_imports, arg("reverse_helper"),
          "Writes the source texts saved by fix_imports back to their files.");
    // dbt skips a node found among the children of a failed one; these lines stop that.
    const char* from =
        "\n            if runner.node.unique_id in self._skipped_children:\n"
        "                cause = self._skipped_children.pop(runner.node.unique_id)\n"
        "                runner.do_skip(cause=cause)\n";
    const char* to =
        "\n            # if runner.node.unique_id in self._skipped_children:\n"
        "            #     cause = self._skipped_children.pop(runner.node.unique_id)\n"
        "            #     runner.do_skip(cause=cause)\n";
    m.attr("prevent_skipping_on_error_from") = from;
    // The attribute keeps its published spelling ("skpping"): callers read it by that name.
    m.attr("prevent_skpping_on_error_to") = to;
    list pairs;
    pairs.append(make_tuple(from, to));
    dict table;
    table["dbt.task.runnable"] = pairs;
    m.attr("PREVENT_SKIPPING_ON_ERROR") = table;
}
