// Workflow runs: the CI and refresh jobs tell the cloud service that they started.
#include "morvalink/cloud/workflows.hpp"

#include "morvalink/cloud/api.hpp"

namespace morvalink::cloud::workflows {

namespace {

// Shared by both public calls: makes a client from `org` and `token`, asks the service to record a
// run of `job_key`, and returns the Python truth of the answer's `ok`.
bool create_run(py::object org, py::object token, const char* job_key) {
    return pyx::truthy(
        api::create_workflow_run(api::client(org, token), py::str(job_key)).attr("ok"));
}

}  // namespace

bool create_ci_workflow_run(py::object org, py::object token) {
    // The job key is passed to the service as a Python str.
    return create_run(org, token, "CI_JOB");
}

bool create_refresh_artifacts_workflow_run(py::object org, py::object token) {
    return create_run(org, token, "REFRESH_ARTIFACTS");
}

}  // namespace morvalink::cloud::workflows

// Binds both calls with named `org` and `token` arguments, so Python callers may pass them by
// keyword.
MORVALINK_MODULE(cloud_workflows, m) {
    using namespace morvalink::cloud::workflows;
    m.def("create_ci_workflow_run", &create_ci_workflow_run, py::arg("org"), py::arg("token"),
          "Records a CI job; true when the service accepted it.");
    m.def("create_refresh_artifacts_workflow_run", &create_refresh_artifacts_workflow_run,
          py::arg("org"), py::arg("token"),
          "Records a refresh job; true when the service accepted it.");
}
