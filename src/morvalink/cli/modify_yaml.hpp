// The C++ API of morvalink.cli.modify_yaml: the schema YAML editor.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cli::modify_yaml {
namespace py = pybind11;

// Sets a model's description and column descriptions in the schema YAML file `yaml_file_path`
// from the Base64 JSON modifications document `modifications_data` (nothing for None or an empty
// one), keeping the file's comments and layout; the read, edit and write hold the file's edit
// lock.
void modify_yaml(py::object yaml_file_path, py::object modifications_data);

}  // namespace morvalink::cli::modify_yaml
