// The C++ API of morvalink.cloud.api: the cloud service's client and its four requests, and the
// redaction of the token from texts that quote a request.
#pragma once

#include "pyx/pyx.hpp"

namespace morvalink::cloud::api {
namespace py = pybind11;

// MorvalinkCloudAPI(org, token): the base URL is read when it is built.
py::object client(py::object org, py::object token);

// The client's requests; each returns the web response unexamined.
py::object upload_artifacts(py::object client, py::object ref, py::object file_buffer);
py::object get_artifacts(py::object client, py::object artifact_id);
py::object get_latest_artifacts(py::object client);
py::object create_workflow_run(py::object client, py::object job_key);

// `text` with every spelling of `secret` that can appear in a URL replaced by "***".
py::str redact_secret(py::object text, py::object secret);

}  // namespace morvalink::cloud::api
