// The logger of the CI commands: records go to standard output and to the log-shipping service,
// tagged with the organisation id.
#include "morvalink/cli/lib/logger.hpp"

#include <string>

#include "pyx/settings.hpp"

namespace morvalink::cli::lib::logger {

namespace {

const char* MODULE = "morvalink.cli.lib.logger";

// At interpreter exit the logging facility flushes the shipping handler; it waits this long
// at most for the records still queued.
const double EXIT_FLUSH_SECONDS = 3.0;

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
    py::object shared = shared_logger();
    self.attr("logger") = shared;
    shared.attr("setLevel")(logging.attr("INFO"));
    shared.attr("handlers") = py::list();
    shared.attr("propagate") = false;

    // The built-in source token and the shipping client's own endpoint unless the settings
    // replace them; an empty token turns shipping off.
    py::object token = pyx::read(pyx::settings::LOG_TOKEN);
    if (pyx::truthy(token)) {
        py::object host = pyx::read(pyx::settings::LOG_ENDPOINT);
        if (host.is_none()) host = pyx::attr("logtail.handler", "DEFAULT_HOST");
        py::object handler = shipping_handler_class()("source_token"_a = token, "host"_a = host);
        handler.attr("flush_timeout") = EXIT_FLUSH_SECONDS;
        shared.attr("addHandler")(handler);
    }
    shared.attr("addHandler")(logging.attr("StreamHandler")(pyx::imp("sys").attr("stdout")));
}

// Logs at `level` (the logging module's name of it) inside the log-shipping context
// {"org": {"id": org}}; the context is left however the logging call ends.
void log(py::handle self, const char* level, py::handle message, bool exc_info) {
    py::object context = pyx::attr("logtail", "context");
    py::dict org;
    org["id"] = self.attr("org");
    context.attr("context")("org"_a = org);
    pyx::finally(
        [&]() {
            py::object write = self.attr("logger").attr("log");
            if (exc_info)
                write(pyx::attr("logging", level), message, "exc_info"_a = true);
            else
                write(pyx::attr("logging", level), message);
        },
        [&]() { context.attr("__exit__")(py::none(), py::none(), py::none()); });
}

// The Logger operation that logs at `level`, with the trace when `exc_info`.
template <bool exc_info>
py::object operation(const char* level) {
    return pyx::method(py::cpp_function(
        [level](py::object self, py::object message) { log(self, level, message, exc_info); },
        py::arg("self"), py::arg("message")));
}

}  // namespace

py::object shared_logger() {
    return pyx::attr("logging", "getLogger")(MODULE);
}

Log::Log(py::object org) : logger_(pyx::attr(MODULE, "Logger")("org"_a = org)) {}

void Log::info(py::handle message) const {
    log(logger_, "INFO", message, false);
}

void Log::error(py::handle message) const {
    log(logger_, "ERROR", message, false);
}

void Log::exception(py::handle message) const {
    log(logger_, "ERROR", message, true);
}

}  // namespace morvalink::cli::lib::logger

MORVALINK_MODULE(cli_lib_logger, m) {
    using namespace morvalink::cli::lib::logger;
    pyx::plain_class(
        m, "Logger",
        {{"__init__", pyx::method(py::cpp_function(&init, py::arg("self"), py::arg("org")))},
         {"info", operation<false>("INFO")},
         {"error", operation<false>("ERROR")},
         {"exception", operation<true>("ERROR")}},
        "Logs to standard output and to the log-shipping service, tagged with the organisation "
        "id.");
}
