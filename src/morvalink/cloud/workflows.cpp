// Workflow runs: the CI and refresh jobs tell the cloud service that they started.
#include "pyx/pyx.hpp"

namespace py = pybind11;

namespace {

bool create_run(py::object org, py::object token, const char* job_key) {
    py::object api = pyx::attr("morvalink.cloud.api", "MorvalinkCloudAPI")(org, token);
    return pyx::truthy(api.attr("create_workflow_run")(job_key).attr("ok"));
}

}  // namespace

MORVALINK_MODULE(cloud_workflows, m) {
    m.def(
        "create_ci_workflow_run",
        [](py::object org, py::object token) { return create_run(org, token, "CI_JOB"); },
        py::arg("org"), py::arg("token"), "Records a CI job; true when the service accepted it.");
    m.def(
        "create_refresh_artifacts_workflow_run",
        [](py::object org, py::object token) {
            return create_run(org, token, "REFRESH_ARTIFACTS");
        },
        py::arg("org"), py::arg("token"),
        "Records a refresh job; true when the service accepted it.");
}
