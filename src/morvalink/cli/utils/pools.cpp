// Worker-process pools: the fork server, the worker count, the hand-over of the workers' state,
// and workers that end with the command and leave nothing behind (see pools.hpp).
#include "morvalink/cli/utils/pools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "pyx/lib.hpp"
#include "pyx/signals.hpp"

namespace morvalink::cli::utils::pools {

namespace {

constexpr const char* MODULE = "morvalink.cli.utils.pools";

// How long the workers of a pool that stops get to cancel their queries and clean up before they
// are killed.
constexpr double GRACE_SECONDS = 10.0;

// This worker's own values (C++ values; the loaded state lives on the module).
int g_life_fd = -1;           // its own open file of the caller's pipe
bool g_in_task = false;       // a task runs (worker_task)
bool g_stopping = false;      // a signal told it to end
std::string g_pool_folder;    // the pool's folder
std::string g_worker_folder;  // its own folder in it, once made

py::object os() {
    return pyx::imp("os");
}

void remove_tree(py::handle path) {
    pyx::lib::rmtree()(path, "ignore_errors"_a = true);
}

// Ends this worker at once, its folder removed; nothing else of the process runs any more. The
// named semaphores it made go too (the first finalizers a process of the pool library runs at its
// end; the resource tracker would report them otherwise).
[[noreturn]] void end_now(int status) {
    if (!g_worker_folder.empty()) remove_tree(py::str(g_worker_folder));
    pyx::attr("multiprocessing.util", "_run_finalizers")(0);
    _exit(status);
}

// Whether the caller has closed its pipe: it is gone, or it ends the pool.
bool caller_gone() {
    if (g_life_fd < 0) return false;
    struct pollfd ready = {g_life_fd, POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
}

// The handler of the signals that end a worker: inside a task it interrupts the task (which ends
// the worker once it has unwound), otherwise the worker ends here.
void on_stop_signal(int signum, py::object frame) {
    g_stopping = true;
    if (g_in_task) pyx::attr("signal", "default_int_handler")(signum, frame);
    end_now(128 + signum);
}

// Ties this worker to the caller's pipe: when its writing end closes (the caller ends the pool,
// or is gone however it ended), the kernel sends this worker SIGTERM.
void tie_to_caller(py::handle reading) {
    const int fd = reading.attr("fileno")().cast<int>();
    // An open file of its own for the pipe: the signal goes to the owner of each open file, and
    // the one received from the caller is shared by all the workers. Opening it does not wait
    // for a writer.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int own = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    reading.attr("close")();
    if (own < 0) pyx::raise(PyExc_OSError, "a pool's worker cannot open its caller's pipe");
    ::fcntl(own, F_SETOWN, ::getpid());
#ifdef F_SETSIG
    ::fcntl(own, F_SETSIG, SIGTERM);  // elsewhere SIGIO comes, which ends a process as well
#endif
    ::fcntl(own, F_SETFL, ::fcntl(own, F_GETFL) | O_ASYNC);
    g_life_fd = own;
    // Closed before the tie took effect: no signal comes for that, so the worker ends here.
    if (caller_gone()) end_now(1);
}

// Waits for the pool's workers (the processes of this process's pools that were not there
// before), up to the grace period in all, and kills those that are still running then.
void wait_for_workers(const py::set& before) {
    py::object time = pyx::imp("time");
    const double deadline = time.attr("monotonic")().cast<double>() + GRACE_SECONDS;
    for (auto child : pyx::attr("multiprocessing", "active_children")()) {
        if (before.contains(child)) continue;
        double left = std::max(0.0, deadline - time.attr("monotonic")().cast<double>());
        child.attr("join")(left);
        if (pyx::truthy(child.attr("is_alive")())) {
            child.attr("kill")();
            child.attr("join")();
        }
    }
}

// Writes `state` as a pickle into `path`, readable by this user only.
void write_state(py::handle path, py::handle state) {
    py::object flags = os().attr("O_WRONLY") | os().attr("O_CREAT") | os().attr("O_EXCL");
    py::object file = os().attr("fdopen")(os().attr("open")(path, flags, 0600), "wb");
    pyx::with_context(file, [&]() -> py::object {
        pyx::attr("pickle", "dump")(state, file,
                                    "protocol"_a = pyx::attr("pickle", "HIGHEST_PROTOCOL"));
        return py::none();
    });
}

}  // namespace

py::object fork_server(const std::vector<std::string>& preload, bool start) {
    py::object context = pyx::attr("multiprocessing", "get_context")("forkserver");
    py::list names;
    for (const auto& name : preload) names.append(name);
    context.attr("set_forkserver_preload")(names);
    if (start) pyx::attr("multiprocessing.forkserver", "ensure_running")();
    return context;
}

long worker_count(long items, long limit) {
    if (!pyx::attr("multiprocessing", "parent_process")().is_none()) return 1;
    return std::max(0L, std::min(items, limit));
}

py::object run(py::handle state, const std::function<py::object(py::object handover)>& body) {
    py::object folder = pyx::lib::mkdtemp()("prefix"_a = "morvalink-pool-");
    return pyx::finally(
        [&]() {
            py::object state_path = pyx::lib::path_join()(folder, "state.pickle");
            write_state(state_path, state);
            py::tuple pipe = os().attr("pipe")();
            py::object reading = pyx::attr("multiprocessing.connection", "Connection")(
                pipe[0], "writable"_a = false);
            py::object writing = pipe[1];
            py::set before;
            for (auto child : pyx::attr("multiprocessing", "active_children")()) before.add(child);
            // The environment travels with each worker's start (never through a file): the fork
            // server holds the one of its own start.
            py::tuple handover =
                py::make_tuple(state_path, reading, py::dict(pyx::lib::environ()), folder);
            return pyx::finally([&]() { return body(handover); },
                                [&]() {
                                    os().attr("close")(writing);
                                    reading.attr("close")();
                                    wait_for_workers(before);
                                });
        },
        [&]() { remove_tree(folder); });
}

py::object worker_start(py::handle handover, std::initializer_list<int> stop_signals) {
    py::tuple given = py::reinterpret_borrow<py::tuple>(handover);
    g_pool_folder = pyx::str(given[3]);
    py::object signal = pyx::imp("signal");
    py::cpp_function handler(&on_stop_signal, py::arg("signum"), py::arg("frame"));
    std::vector<int> signals{SIGINT, SIGTERM, SIGHUP};
    for (int sig : stop_signals) {
        signals.push_back(sig);
        pyx::add_interrupting_signal(sig);  // it cancels a running query too
    }
    for (int sig : signals) signal.attr("signal")(sig, handler);
    tie_to_caller(given[1]);

    py::object environ = pyx::lib::environ();
    environ.attr("clear")();
    environ.attr("update")(given[2]);
    py::object file = pyx::lib::builtin_open()(given[0], "rb");
    py::object state =
        pyx::with_context(file, [&]() -> py::object { return pyx::attr("pickle", "load")(file); });
    pyx::imp(MODULE).attr("_state") = state;
    return state;
}

py::object worker_state() {
    return pyx::imp(MODULE).attr("_state");
}

py::object worker_folder() {
    if (g_worker_folder.empty())
        g_worker_folder =
            pyx::str(pyx::lib::mkdtemp()("prefix"_a = "worker-", "dir"_a = py::str(g_pool_folder)));
    return py::str(g_worker_folder);
}

void worker_end() {
    if (g_worker_folder.empty()) return;
    remove_tree(py::str(g_worker_folder));
    g_worker_folder.clear();
}

py::object worker_task(const std::function<py::object()>& body, const std::function<void()>& stop) {
    struct InTask {
        InTask() { g_in_task = true; }
        ~InTask() { g_in_task = false; }
    };
    py::object result;
    try {
        InTask scope;
        result = body();
    } catch (py::error_already_set& e) {
        if (!g_stopping && !e.matches(PyExc_KeyboardInterrupt)) throw;
    }
    if (!g_stopping) return result;
    // Told to end, and the task has unwound: without a caller, the worker ends here; with one, it
    // stops as the pool library has it stop.
    if (caller_gone()) end_now(1);
    stop();
    end_now(1);
}

}  // namespace morvalink::cli::utils::pools

MORVALINK_MODULE(cli_utils_pools, m) {
    m.doc() = "Worker-process pools: fork server, hand-over of the workers' state, clean-up.";
}
