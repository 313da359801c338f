// Commands: lineage, with its usage event.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cstdio>

#include "morvalink/cli/lineage/lineage.hpp"
#include "morvalink/cli/lineage/parse.hpp"
#include "morvalink/cli/main.common.hpp"
#include "pyx/settings.hpp"
#include "pyx/signals.hpp"
#include "pyx/supervisor.hpp"

namespace morvalink::cli::main {

namespace {

// Seconds the usage event may take: the analytics client's timeout, which bounds each wait of its
// request, and the event as a whole here (a host that answers a byte at a time never lets a wait
// for one read reach it).
constexpr int EVENT_TIMEOUT_SECONDS = 2;

// Sends the usage event of one lineage request with the analytics client, synchronously; nothing
// it does (or fails to do) reaches the command.
void send_usage_event() {
    std::string user_key = pyx::str(pyx::read(pyx::settings::LICENCE_KEY));
    // An empty key or host turns the event off.
    std::string key = pyx::str(pyx::read(pyx::settings::ANALYTICS_KEY));
    std::string host = pyx::str(pyx::read(pyx::settings::ANALYTICS_HOST));
    if (key.empty() || host.empty()) return;
    try {
        py::object client = pyx::attr("posthog", "Posthog")(
            key, "host"_a = host, "timeout"_a = EVENT_TIMEOUT_SECONDS, "max_retries"_a = 0,
            "sync_mode"_a = true);
        client.attr("capture")("distinct_id"_a = "cli_license:" + user_key,
                               "event"_a = "morvalink_cli.lineage");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// Starts the usage event beside the command: a child process forked before the command does
// anything else imports the analytics client and delivers the event, so neither holds the
// command. Returns the child's pid, or 0 when the event is to go out from this process at the
// end instead (no fork on this platform, or threads already running, which a fork must not copy).
long start_usage_event() {
    py::object os = pyx::imp("os");
    if (!py::hasattr(os, "fork") || pyx::attr("threading", "active_count")().cast<long>() != 1)
        return 0;
    const long parent = static_cast<long>(::getpid());
    long pid = os.attr("fork")().cast<long>();
    if (pid != 0) return pid;
        // The child never returns into the command; it ends with the command, even one killed by
        // SIGKILL, and by SIGALRM's default action once the event's time is up, wherever it waits.
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    if (static_cast<long>(::getppid()) != parent) ::_exit(1);
    ::signal(SIGALRM, SIG_DFL);
    ::alarm(EVENT_TIMEOUT_SECONDS);
    // Its standard output is not the command's; its standard error goes through the program's
    // supervisor, as that of every process the command starts.
    int status = 0;
    try {
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 1);
        pyx::forked_child_writes_through_relay();
        send_usage_event();
    } catch (...) {
        status = 1;
    }
    std::fflush(stderr);
    ::_exit(status);
}

// Finishes the usage event: when the command returns, the event has been delivered or given up
// after its time. An interrupted command does not wait for it: its child ends at once. Without a
// child, the event goes out from this process now, within that time.
void finish_usage_event(long pid) {
    if (pid == 0) {
        if (pyx::interrupted()) return;
        try {
            pyx::with_deadline(
                EVENT_TIMEOUT_SECONDS, [] { return send_usage_event(), py::none(); }, [] {});
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TimeoutError)) throw;
        }
        return;
    }
    auto end_child = [pid] { ::kill(static_cast<pid_t>(pid), SIGKILL); };
    auto reap = [pid] {
        try {
            pyx::attr("os", "waitpid")(pid, 0);
        } catch (py::error_already_set& e) {
            // Already reaped (a process whose SIGCHLD is ignored never sees its children end).
            if (!e.matches(PyExc_ChildProcessError)) throw;
        }
    };
    if (pyx::interrupted()) end_child();
    // Interrupted while it waits: the child ends now too.
    pyx::on_failure(reap, [&] {
        end_child();
        reap();
    });
}

}  // namespace

// lineage: table and column lineage of the named nodes within the two depths.
void register_lineage(py::module_& m, py::object app) {
    std::vector<pyx::Param> params{node_id_param("The node(s) to get lineage for")};
    for (auto& p : project_params()) params.push_back(p);
    params.push_back(depth_option("predecessor_depth", 1));
    params.push_back(depth_option("successor_depth", 1));
    params.push_back(list_option("filter"));
    params.push_back(bool_option("table_only", false));
    py::object fn =
        pyx::make_callable(MODULE, "lineage", params, [](py::args, py::kwargs kw) -> py::object {
            const long usage_event = start_usage_event();
            // When the interpreter ends, what is alive then (dbt, the project, the result) is
            // left out of its last full collection, which would only cost time (a quarter second
            // on a large project); a caller that goes on running keeps its collector as it was.
            pyx::attr("atexit", "register")(pyx::attr("gc", "freeze"));
            pyx::finally(
                [&] {
                    py::object project = build_project(
                        kw, py::dict("manifest_req"_a = true, "catalog_req"_a = true));
                    py::object node_id = kw["node_id"];
                    long predecessor_depth = kw["predecessor_depth"].cast<long>();
                    py::object successor_depth = kw["successor_depth"];
                    bool table_only = pyx::truthy(kw["table_only"]);
                    py::object filter = kw["filter"];
                    with_failure_envelope([&] {
                        py::tuple values = table_only
                                               ? lineage::parse::get_table_lineage_only(
                                                     project, node_id, predecessor_depth - 1,
                                                     successor_depth.cast<long>())
                                               : lineage::get_lineage(
                                                     project, node_id,
                                                     py::int_(std::max(predecessor_depth - 1, 0L)),
                                                     successor_depth, filter);
                        py::list errors;
                        for (auto e : values[2]) errors.append(e.attr("to_dict")());
                        py::dict out;
                        out["original_file_paths"] = values[3];
                        out["lineage"] = values[0];
                        out["table_lineage"] = values[1];
                        out["errors"] = errors;
                        pyx::print_json(envelope(py::bool_(true), out, py::str("")));
                    });
                },
                [&] { finish_usage_event(usage_event); });
            return py::none();
        });
    m.attr("lineage") = fn;
    register_command(app, fn, "lineage");
}

}  // namespace morvalink::cli::main
