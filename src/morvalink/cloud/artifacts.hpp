// The C++ API of morvalink.cloud.artifacts: the upload of a project's artifacts and the download
// of the main branch's.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cloud::artifacts {
namespace py = pybind11;

// Generates the docs, zips the target directory into artifacts.zip and uploads it with `ref`;
// returns the service's JSON answer.
py::object save_artifacts(py::object org, py::object ref, py::object token, py::object dbt_project);
// Downloads the latest archive (or the one `artifact_id` names) into `target_filepath` and
// unpacks it there unless `unzip` is false; returns `target_filepath`.
py::object get_artifacts(py::object token, py::object org, py::object target_filepath,
                         py::object artifact_id = py::none(), bool unzip = true);

}  // namespace morvalink::cloud::artifacts
