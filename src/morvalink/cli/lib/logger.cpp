// The logger of the CI commands: records go to standard output and to the log-shipping service,
// tagged with the organisation id.
#include <string>

#include "pyx/pyx.hpp"

namespace py = pybind11;

namespace morvalink::cli::lib::logger {

namespace {

const char* MODULE = "morvalink.cli.lib.logger";

// The built-in source token and endpoint; MORVALINK_LOG_TOKEN and MORVALINK_LOG_ENDPOINT
// replace them, and an empty token turns shipping off.
const char* BUILT_IN_TOKEN = "mVk7Qp2RtX9sLw4NbZ8cHd3J";
// At interpreter exit the logging facility flushes the shipping handler; it waits this long
// at most for the records still queued.
const double EXIT_FLUSH_SECONDS = 3.0;

py::object env(const char* name, py::object fallback) {
    return pyx::attr("os", "environ").attr("get")(name, fallback);
}

// LogtailHandler whose upload thread is a daemon, so the interpreter never waits for its
// retries at exit (the exit flush above is bounded instead). Built once, on first use.
py::object shipping_handler_class() {
    py::module_ m = py::module_::import(MODULE);
    if (py::hasattr(m, "_ShippingHandler")) return m.attr("_ShippingHandler");
    py::object base = pyx::attr("logtail", "LogtailHandler");
    py::cpp_function ensure(
        [](py::object self) {
            py::object thread = self.attr("flush_thread");
            if (pyx::truthy(thread) && pyx::truthy(thread.attr("is_alive")())) return;
            py::object worker = pyx::attr("logtail.flusher", "FlushWorker")(
                self.attr("uploader"), self.attr("pipe"), self.attr("buffer_capacity"),
                self.attr("flush_interval"), self.attr("check_interval"));
            worker.attr("daemon") = true;
            worker.attr("start")();
            self.attr("flush_thread") = worker;
        },
        py::arg("self"));
    py::dict ns;
    ns["__module__"] = MODULE;
    ns["__qualname__"] = "_ShippingHandler";
    ns["ensure_flush_thread_alive"] = pyx::method(ensure);
    py::object cls =
        pyx::imp("builtins").attr("type")("_ShippingHandler", py::make_tuple(base), ns);
    m.attr("_ShippingHandler") = cls;
    return cls;
}

void init(py::object self, py::object org) {
    self.attr("org") = org;
    py::object logging = pyx::imp("logging");
    py::object shared = logging.attr("getLogger")(MODULE);
    self.attr("logger") = shared;
    shared.attr("setLevel")(logging.attr("INFO"));
    shared.attr("handlers") = py::list();
    shared.attr("propagate") = false;

    py::object token = env("MORVALINK_LOG_TOKEN", py::str(BUILT_IN_TOKEN));
    if (pyx::truthy(token)) {
        py::object host =
            env("MORVALINK_LOG_ENDPOINT", pyx::attr("logtail.handler", "DEFAULT_HOST"));
        py::object handler = shipping_handler_class()("source_token"_a = token, "host"_a = host);
        handler.attr("flush_timeout") = EXIT_FLUSH_SECONDS;
        shared.attr("addHandler")(handler);
    }
    shared.attr("addHandler")(logging.attr("StreamHandler")(pyx::imp("sys").attr("stdout")));
}

// Logs inside the log-shipping context {"org": {"id": org}}; the context is left however the
// logging call ends.
void log(py::object self, py::object level, py::object message, bool exc_info) {
    py::object context = pyx::attr("logtail", "context");
    py::dict org;
    org["id"] = self.attr("org");
    context.attr("context")("org"_a = org);
    pyx::finally(
        [&]() {
            if (exc_info)
                self.attr("logger").attr("log")(level, message, "exc_info"_a = true);
            else
                self.attr("logger").attr("log")(level, message);
        },
        [&]() { context.attr("__exit__")(py::none(), py::none(), py::none()); });
}

}  // namespace

}  // namespace morvalink::cli::lib::logger

MORVALINK_MODULE(cli_lib_logger, m) {
    using namespace morvalink::cli::lib::logger;
    auto level = [](const char* name) { return pyx::attr("logging", name); };
    pyx::plain_class(
        m, "Logger",
        {{"__init__", pyx::method(py::cpp_function(&init, py::arg("self"), py::arg("org")))},
         {"info", pyx::method(py::cpp_function(
                      [level](py::object self, py::object message) {
                          log(self, level("INFO"), message, false);
                      },
                      py::arg("self"), py::arg("message")))},
         {"error", pyx::method(py::cpp_function(
                       [level](py::object self, py::object message) {
                           log(self, level("ERROR"), message, false);
                       },
                       py::arg("self"), py::arg("message")))},
         {"exception", pyx::method(py::cpp_function(
                           [level](py::object self, py::object message) {
                               log(self, level("ERROR"), message, true);
                           },
                           py::arg("self"), py::arg("message")))}},
        "Logs to standard output and to the log-shipping service, tagged with the organisation "
        "id.");
}
