// The write-yaml command: edits a model's descriptions in a schema YAML file; prints nothing.
#include "morvalink/cli/main.common.hpp"
#include "morvalink/cli/modify_yaml.hpp"
#include "pyx/lib.hpp"

namespace morvalink::cli::main {

void register_write_yaml(py::module_& m, py::object app) {
    py::object str_t = pyx::lib::str_type();
    py::object fn = pyx::make_callable(
        MODULE, "write_yaml",
        {{"yaml_file_path", str_t, option(required())},
         optional_text_option("data"),
         optional_text_option("file")},
        [](py::args, py::kwargs kw) -> py::object {
            py::object data = kw["data"];
            py::object file = kw["file"];
            // A document in a file wins over one given on the command line.
            if (!file.is_none() && pyx::truthy(file))
                data = pyx::lib::path_cls()(file).attr("read_text")("encoding"_a = "utf-8");
            modify_yaml::modify_yaml(kw["yaml_file_path"], data);
            return py::none();
        });
    m.attr("write_yaml") = fn;
    register_command(app, fn, "write-yaml");
}

}  // namespace morvalink::cli::main
