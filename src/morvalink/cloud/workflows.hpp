// The C++ API of morvalink.cloud.workflows: the workflow runs of the CI and refresh jobs.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cloud::workflows {
namespace py = pybind11;

// Records a CI job (a refresh job) with the cloud service; true when the service accepted it.
bool create_ci_workflow_run(py::object org, py::object token);
bool create_refresh_artifacts_workflow_run(py::object org, py::object token);

}  // namespace morvalink::cloud::workflows
