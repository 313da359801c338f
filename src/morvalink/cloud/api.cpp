// The client of the Morvalink cloud service: artifact upload and download, workflow runs.
#include "morvalink/cloud/api.hpp"

#include <string>

#include "pyx/classes.hpp"
#include "pyx/settings.hpp"
#include "pyx/signals.hpp"

namespace morvalink::cloud::api {

namespace {

const char* MODULE = "morvalink.cloud.api";
const char* REDACTED = "***";

// Seconds one request may take in all: connecting, sending and reading the whole answer; each
// connection attempt and each read waits at most as long.
double timeout() {
    // The setting is read at each call, so a change takes effect on the next request.
    return pyx::seconds(pyx::settings::CLOUD_TIMEOUT);
}

// Sends one request within the deadline; a request that cannot be sent raises the library's
// error with the token taken out of its text (a refused connection quotes the whole URL).
py::object send(py::object self, const char* method, py::object url, py::dict kw) {
    const double seconds = timeout();
    // The same number of seconds bounds each connect and read through requests' timeout, and the
    // whole request through the deadline.
    kw["timeout"] = seconds;
    try {
        return pyx::with_deadline(
            seconds, [&]() { return pyx::attr("requests", method)(url, **kw); },
            [&]() {
                // When the deadline passes, this callable raises requests.Timeout naming the
                // seconds and the setting.
                pyx::raise(pyx::attr("requests", "Timeout"),
                           "The cloud service did not answer in full within " +
                               pyx::str(py::float_(seconds)) + " seconds (" +
                               pyx::settings::CLOUD_TIMEOUT.name + ")");
            });
    } catch (py::error_already_set& e) {
        // Only requests' own errors are rewritten; any other error passes through untouched.
        if (!e.matches(pyx::attr("requests", "RequestException"))) throw;
        py::object token = self.attr("token");
        py::str message = redact_secret(py::str(e.value()), token);
        // When redaction changed nothing, the original exception is re-raised with its traceback
        // and chain intact.
        if (message.equal(py::str(e.value()))) throw;
        // A new exception of the same type carries only the redacted message. With the context
        // suppressed and the cause cleared, the original text does not show up in the printed
        // traceback.
        py::object clean = py::type::of(e.value())(message);
        clean.attr("__suppress_context__") = true;
        clean.attr("__cause__") = py::none();
        pyx::raise_instance(clean);
    }
}

void init(py::object self, py::object org, py::object token) {
    // Both endpoint URLs come from the base read here, so a change of the setting reaches only
    // clients built afterwards.
    py::object api_url = pyx::read(pyx::settings::CLOUD_API_URL);
    self.attr("api_url") = api_url;
    self.attr("artifacts_url") = py::str(api_url) + py::str("/ci/job/artifacts");
    self.attr("workflow_run_url") = py::str(api_url) + py::str("/workflow/run");
    self.attr("org") = org;
    self.attr("token") = token;
}

}  // namespace

py::str redact_secret(py::object text, py::object secret) {
    py::str out = py::str(text);
    // A None or false secret leaves the text as it is, so no empty pattern is ever replaced.
    if (secret.is_none() || !pyx::truthy(secret)) return out;
    py::object parse = pyx::imp("urllib.parse");
    py::str s = py::str(secret);
    // Three spellings are replaced: the raw secret, quote_plus (a blank becomes "+") and quote
    // with nothing safe ("/" becomes "%2F"). For "a b/c" that is "a+b%2Fc" and "a%20b%2Fc".
    for (py::object form :
         {py::object(s), parse.attr("quote_plus")(s), parse.attr("quote")(s, "safe"_a = "")})
        out = out.attr("replace")(form, REDACTED);
    return out;
}

py::object client(py::object org, py::object token) {
    // The class is looked up by name in the module, so a client is built through the same Python
    // class that is registered below.
    return pyx::attr(MODULE, "MorvalinkCloudAPI")(org, token);
}

py::object upload_artifacts(py::object self, py::object ref, py::object file_buffer) {
    py::dict data;
    data["org_id"] = self.attr("org");
    data["ref"] = ref;
    data["token"] = self.attr("token");
    py::dict files;
    // The archive is sent as a multipart file field with a fixed file name, whatever the buffer's
    // own name.
    files["artifacts_zip_file"] = py::make_tuple("artifacts.zip", file_buffer);
    return send(self, "post", self.attr("artifacts_url"),
                py::dict("data"_a = data, "files"_a = files));
}

py::object get_artifacts(py::object self, py::object artifact_id) {
    // With nothing kept safe, a "/" in the id stays within one path segment, so "a/b" becomes
    // "a%2Fb".
    py::object quoted = pyx::attr("urllib.parse", "quote")(py::str(artifact_id), "safe"_a = "");
    py::dict params;
    params["token"] = self.attr("token");
    return send(self, "get", py::str(self.attr("artifacts_url")) + py::str("/") + quoted,
                py::dict("params"_a = params));
}

py::object get_latest_artifacts(py::object self) {
    py::dict params;
    params["token"] = self.attr("token");
    params["org_id"] = self.attr("org");
    return send(self, "get", py::str(self.attr("artifacts_url")) + py::str("/latest"),
                py::dict("params"_a = params));
}

py::object create_workflow_run(py::object self, py::object job_key) {
    py::dict body;
    body["org_id"] = self.attr("org");
    body["token"] = self.attr("token");
    body["job_key"] = job_key;
    return send(self, "post", self.attr("workflow_run_url"), py::dict("json"_a = body));
}

}  // namespace morvalink::cloud::api

MORVALINK_MODULE(cloud_api, m) {
    using namespace morvalink::cloud::api;
    // The built-in fallback base URL is exposed as the value used when the setting is not given.
    m.attr("BUILT_IN_API_URL") = pyx::settings::CLOUD_API_URL.fallback;
    m.def("redact_secret", &redact_secret, py::arg("text"), py::arg("secret"),
          "The text with the secret (as written and URL-encoded) replaced by ***.");
    // Each method is a free C++ function that takes `self` first and is attached to a plain Python
    // class.
    pyx::plain_class(
        m, "MorvalinkCloudAPI",
        {{"__init__",
          pyx::method(py::cpp_function(&init, py::arg("self"), py::arg("org"), py::arg("token")))},
         {"upload_artifacts",
          pyx::method(py::cpp_function(&upload_artifacts, py::arg("self"), py::arg("ref"),
                                       py::arg("file_buffer")))},
         {"get_artifacts",
          pyx::method(py::cpp_function(&get_artifacts, py::arg("self"), py::arg("artifact_id")))},
         {"get_latest_artifacts",
          pyx::method(py::cpp_function(&get_latest_artifacts, py::arg("self")))},
         {"create_workflow_run", pyx::method(py::cpp_function(&create_workflow_run, py::arg("self"),
                                                              py::arg("job_key")))}},
        "The client of the Morvalink cloud service; every call returns the web response.");
}
