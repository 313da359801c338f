// Worker-process pools: the fork server, the worker count, the hand-over of the workers' state,
// and workers that end with the command and leave nothing behind (see pools.hpp).
#include "morvalink/cli/utils/pools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <vector>

#include "pyx/lib.hpp"
#include "pyx/signals.hpp"
#include "pyx/supervisor.hpp"

namespace morvalink::cli::utils::pools {

namespace {

constexpr const char* MODULE = "morvalink.cli.utils.pools";

// A worker told to stop gets the grace of a step that an interruption reached (pyx::GRACE_SECONDS)
// to cancel its query and clean up: then it is killed, wherever it waits. The caller waits for its
// workers on the way out that long and a margin, then kills them; and waits a little for the
// killed ones to be gone.
constexpr double WAIT_SECONDS = pyx::GRACE_SECONDS + 1.0;
constexpr double KILLED_WAIT_SECONDS = 2.0;

// The writing ends of the pipes of this process's running pools (closed in a forked child).
std::vector<int> g_life_writers;
bool g_fork_hook = false;  // the hook that a forked child runs is in place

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

// Has the kernel kill this worker when the grace period has passed, wherever it waits then: a
// timer of its own that sends SIGKILL, so no handler is involved and nothing can put it off. Armed
// once, by the first signal that tells the worker to stop; callable from any thread.
std::atomic<bool> g_grace_started{false};
void end_within_grace() {
    if (g_grace_started.exchange(true)) return;
    struct sigevent event = {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGKILL;
    timer_t timer;
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return;
    struct itimerspec when = {};
    const double grace = pyx::GRACE_SECONDS;
    when.it_value.tv_sec = time_t(grace);
    when.it_value.tv_nsec = long((grace - double(time_t(grace))) * 1e9);
    ::timer_settime(timer, 0, &when, nullptr);
}

// The handler of the signals that end a worker. The first one starts the grace period (if a
// task's watcher has not already); inside a task it interrupts the task (which ends the worker
// once it has unwound), otherwise the worker ends here. Later ones (the pool library's own stop,
// the caller's pipe closing) wait for the clean-up that the first one set going.
void on_stop_signal(int signum, py::object frame) {
    if (g_stopping) return;
    g_stopping = true;
    end_within_grace();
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

// Puts a fresh instance of the class `cls` of `module` in place of its singleton `name` (made by
// the class's own constructor, so it is what the running Python's version makes) and rebinds the
// module's functions that are bound methods of the old one (ensure_running, register, ...) to the
// fresh one's. Returns the old one.
py::object replace_singleton(const char* module, const char* name, const char* cls) {
    py::object mod = pyx::imp(module);
    py::object old = mod.attr(name);
    py::object fresh = mod.attr(cls)();
    py::object method_type = pyx::attr("types", "MethodType");
    py::list bound;
    for (auto [key, value] : py::dict(mod.attr("__dict__")))
        if (py::isinstance(value, method_type) && py::object(value.attr("__self__")).is(old))
            bound.append(key);
    mod.attr(name) = fresh;
    for (py::handle key : bound) mod.attr(key) = fresh.attr(py::getattr(mod, key).attr("__name__"));
    return old;
}

// Closes the descriptor that `owner` recorded in `field` when it started its process (None when
// it never did).
void close_recorded(py::handle owner, const char* field) {
    py::object fd = py::getattr(owner, field, py::none());
    if (!fd.is_none()) ::close(fd.cast<int>());
}

// What a forked child runs (os.register_at_fork): the pools, the fork server and the resource
// tracker of the process it was forked from are not its own. It closes its copies of their pipes,
// which would keep them running after that process has ended, and puts a fresh fork server and
// resource tracker in place of theirs, so that its first pool starts its own as a fresh process
// would (the old fork server's record names a process that is not its child, and its locks may
// have been held by another thread when the process forked). Its own temporary folder and
// children start empty too.
void forget_parent_pools() {
    for (int fd : g_life_writers) ::close(fd);
    g_life_writers.clear();
    close_recorded(replace_singleton("multiprocessing.forkserver", "_forkserver", "ForkServer"),
                   "_forkserver_alive_fd");
    close_recorded(replace_singleton("multiprocessing.resource_tracker", "_resource_tracker",
                                     "ResourceTracker"),
                   "_fd");
    pyx::attr("multiprocessing", "current_process")().attr("_config").attr("pop")("tempdir",
                                                                                  py::none());
    pyx::attr("multiprocessing.process", "_children").attr("clear")();
}

// Waits until each of `sentinels` is ready (its process has ended) or `seconds` have passed;
// returns those that are not.
py::list wait_ended(py::list sentinels, double seconds) {
    py::object time = pyx::imp("time");
    py::object wait = pyx::attr("multiprocessing.connection", "wait");
    const double deadline = time.attr("monotonic")().cast<double>() + seconds;
    while (py::len(sentinels) > 0) {
        double left = deadline - time.attr("monotonic")().cast<double>();
        if (left <= 0) break;
        py::list ready = wait(sentinels, left);
        py::list running;
        for (auto s : sentinels)
            if (!ready.contains(s)) running.append(s);
        sentinels = running;
    }
    return sentinels;
}

// Waits for the pool's workers (the processes of this process's pools that were not there
// before), up to the grace period in all, and kills those that are still running then. Every wait
// is bounded: a worker that does not end is not waited for beyond it.
void wait_for_workers(const py::set& before) {
    py::list sentinels;
    py::dict pids;
    for (auto child : pyx::attr("multiprocessing", "active_children")()) {
        if (before.contains(child)) continue;
        py::object sentinel, pid;
        try {
            sentinel = child.attr("sentinel");
            pid = child.attr("pid");
        } catch (py::error_already_set& e) {
            // Closed by the pool library meanwhile: it has ended.
            if (!e.matches(PyExc_ValueError)) throw;
            continue;
        }
        sentinels.append(sentinel);
        pids[sentinel] = pid;
    }
    py::list running = wait_ended(sentinels, WAIT_SECONDS);
    if (py::len(running) == 0) return;
    for (auto sentinel : running) {
        try {
            pyx::attr("os", "kill")(pids[sentinel], SIGKILL);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ProcessLookupError)) throw;
        }
    }
    wait_ended(running, KILLED_WAIT_SECONDS);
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

// Runs `module`.ensure_running(), which starts one of the pool library's processes unless it runs,
// with `signals` blocked on this thread: the process inherits them blocked.
void ensure_running_with_blocked(const char* module, std::initializer_list<int> signals) {
    sigset_t blocked, saved;
    sigemptyset(&blocked);
    for (int sig : signals) sigaddset(&blocked, sig);
    pthread_sigmask(SIG_BLOCK, &blocked, &saved);
    pyx::finally([&] { return pyx::attr(module, "ensure_running")(); },
                 [&] { pthread_sigmask(SIG_SETMASK, &saved, nullptr); });
}

// Starts the pool library's resource tracker with SIGHUP and SIGQUIT blocked. It ignores SIGINT
// and SIGTERM itself; a hang-up sent to the command's process group (a terminal that closes) would
// end it while the command and its workers still have semaphores to unregister, and the new
// tracker that their first unregistering starts reports each as unknown.
void start_resource_tracker() {
    ensure_running_with_blocked("multiprocessing.resource_tracker", {SIGHUP, SIGQUIT});
}

// The fork server listens on a Unix socket in the pool library's temporary folder
// (TMP/pymp-XXXXXXXX/listener-XXXXXXXX), and a socket's path holds 107 bytes at most. Where the
// command's temporary folder (the run's private folder inside $TMPDIR) leaves too few of them, the
// library's folder is made in the first of $TMPDIR itself and /tmp that leaves enough. The library
// removes it as the process ends; the supervisor, should it have to kill the command.
void make_room_for_the_socket() {
    constexpr size_t LISTENER_PART = sizeof "/pymp-XXXXXXXX/listener-XXXXXXXX" - 1;
    constexpr size_t SOCKET_PATH_MAX = sizeof(sockaddr_un::sun_path) - 1;
    auto fits = [](const std::string& folder) {
        return !folder.empty() && folder.size() + LISTENER_PART <= SOCKET_PATH_MAX &&
               ::access(folder.c_str(), W_OK | X_OK) == 0;
    };
    py::object tempfile = py::module_::import("tempfile");
    if (fits(pyx::str(tempfile.attr("gettempdir")()))) return;
    for (const std::string& base : {pyx::outer_temporary_folder(), std::string("/tmp")}) {
        if (!fits(base)) continue;
        py::object saved = tempfile.attr("tempdir");
        tempfile.attr("tempdir") = base;
        py::object folder =
            pyx::finally([] { return pyx::attr("multiprocessing.util", "get_temp_dir")(); },
                         [&] { tempfile.attr("tempdir") = saved; });
        // The library keeps one folder for the life of the process.
        static const auto* removed = new pyx::RemovedIfKilled(pyx::str(folder));
        (void)removed;
        return;
    }
}

// Starts the fork server with SIGINT blocked, which it inherits: a Ctrl-C at the terminal reaches
// the whole process group, and would end the server with a traceback while it imports what its
// workers need (it ignores SIGINT itself only once that is done); the command hears of the
// interruption and ends the server. Each worker takes SIGINT again as it starts (worker_start).
void start_fork_server() {
    ensure_running_with_blocked("multiprocessing.forkserver", {SIGINT});
}

}  // namespace

py::object fork_server(const std::vector<std::string>& preload, bool start) {
    make_room_for_the_socket();
    // The server, its workers and the resource tracker write their standard error through the
    // program's supervisor, as every process the command starts.
    pyx::ChildrenWriteThroughRelay relay;
    start_resource_tracker();
    if (!g_fork_hook) {
        pyx::attr("os", "register_at_fork")("after_in_child"_a =
                                                py::cpp_function([] { forget_parent_pools(); }));
        g_fork_hook = true;
    }
    py::object context = pyx::attr("multiprocessing", "get_context")("forkserver");
    py::list names;
    for (const auto& name : preload) names.append(name);
    context.attr("set_forkserver_preload")(names);
    if (start) start_fork_server();
    return context;
}

long worker_count(long items, long limit) {
    if (!pyx::attr("multiprocessing", "parent_process")().is_none()) return 1;
    return std::max(0L, std::min(items, limit));
}

py::object run(py::handle state, const std::function<py::object(py::object handover)>& body) {
    // No pool starts after an interruption that a library swallowed.
    pyx::refuse_after_swallowed_interruption();
    py::object folder = pyx::lib::mkdtemp()("prefix"_a = "morvalink-pool-");
    return pyx::finally(
        [&]() {
            py::object state_path = pyx::lib::path_join()(folder, "state.pickle");
            write_state(state_path, state);
            py::tuple pipe = os().attr("pipe")();
            py::object reading = pyx::attr("multiprocessing.connection", "Connection")(
                pipe[0], "writable"_a = false);
            const int writing = pipe[1].cast<int>();
            g_life_writers.push_back(writing);
            py::set before;
            for (auto child : pyx::attr("multiprocessing", "active_children")()) before.add(child);
            // The environment travels with each worker's start (never through a file): the fork
            // server holds the one of its own start.
            py::tuple handover =
                py::make_tuple(state_path, reading, py::dict(pyx::lib::environ()), folder);
            return pyx::finally([&]() { return body(handover); },
                                [&]() {
                                    // Told first: the workers that still run end meanwhile.
                                    auto open = std::find(g_life_writers.begin(),
                                                          g_life_writers.end(), writing);
                                    if (open != g_life_writers.end()) {
                                        g_life_writers.erase(open);
                                        ::close(writing);
                                    }
                                    reading.attr("close")();
                                    wait_for_workers(before);
                                });
        },
        [&]() { remove_tree(folder); });
}

namespace {

// The workers of one `map` and the items they are sent. Each worker has one item at a time: it is
// sent the next one once its answer has been read, so neither end is ever left writing to the
// other while that one writes too. Answers come in any order; they are handed on in the items'.
class MapRun {
  public:
    explicit MapRun(py::list items) : items_(std::move(items)), n_(py::len(items_)) {}

    // Starts the workers, each with its first item while the next one starts.
    void start(py::handle context, long workers, py::handle init, py::handle task,
               py::handle handover) {
        py::object serve = pyx::imp(MODULE).attr("_serve");
        for (long i = 0; i < workers; ++i) {
            py::tuple ends = context.attr("Pipe")();
            py::object process =
                context.attr("Process")("target"_a = serve, "daemon"_a = true,
                                        "args"_a = py::make_tuple(handover, ends[1], init, task));
            // Not cut in two by an interruption: the fork server reads the request whole or ends
            // with an error of its own, and the worker reads its start-up data whole or fails with
            // one. It takes milliseconds once the server has its libraries loaded.
            pyx::with_interruption_deferred([&] {
                process.attr("start")();
                pool_.push_back({process, ends[0], process.attr("sentinel"), std::nullopt});
                ends[1].attr("close")();
                return py::none();
            });
            feed(pool_.back());
        }
    }

    bool all_handed_on() const { return handed_on_ == n_; }

    // Waits until a worker answers or ends, and reads the answers that came.
    void receive() {
        py::list watched;
        for (auto& w : pool_)
            if (w.item) {
                watched.append(w.connection);
                watched.append(w.sentinel);
            }
        py::list ready = wait_(watched);
        for (auto& w : pool_) {
            if (ready.contains(w.connection)) {
                py::object answer;
                try {
                    answer = w.connection.attr("recv")();
                } catch (py::error_already_set& e) {
                    // Killed with its answer unread: a reset rather than the end of the stream.
                    if (!e.matches(PyExc_EOFError) && !e.matches(PyExc_ConnectionError)) throw;
                    broken(w);
                }
                answered_.emplace(*w.item, answer);
                w.item.reset();
                feed(w);
            } else if (ready.contains(w.sentinel) && w.item &&
                       !pyx::truthy(w.connection.attr("poll")())) {
                broken(w);
            }
        }
    }

    // Hands on the results that are next in the items' order; an error that a worker answered is
    // raised in its turn.
    void hand_on(const std::function<void(py::handle)>& each) {
        for (auto it = answered_.find(handed_on_); it != answered_.end();
             it = answered_.find(handed_on_)) {
            py::tuple answer = py::reinterpret_borrow<py::tuple>(it->second);
            answered_.erase(it);
            ++handed_on_;
            if (!pyx::truthy(answer[0])) pyx::raise_instance(answer[1]);
            each(answer[1]);
        }
    }

    // The end of its items ends each worker.
    void close() {
        for (auto& w : pool_) w.connection.attr("close")();
    }

  private:
    struct Worker {
        py::object process, connection, sentinel;
        std::optional<size_t> item;
    };

    // Sends the worker the next item, if any is left.
    void feed(Worker& w) {
        if (next_ == n_) return;
        try {
            w.connection.attr("send")(items_[next_]);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ConnectionError)) throw;  // the worker is gone
            broken(w);
        }
        w.item = next_++;
    }

    // The end of a worker that still had an item (killed, out of memory, ...). An interruption
    // that came meanwhile (Ctrl-C reaches the workers too) is what ends the command then.
    [[noreturn]] static void broken(Worker& w) {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        w.process.attr("join")(1.0);  // its exit status, which its fork server reports
        pyx::raise(PyExc_RuntimeError,
                   "A worker process of the pool ended before its work was "
                   "done (exit code " +
                       pyx::str(w.process.attr("exitcode")) + ")");
    }

    py::list items_;
    const size_t n_;
    size_t next_ = 0;       // the next item to send
    size_t handed_on_ = 0;  // the results handed on so far
    std::vector<Worker> pool_;
    std::map<size_t, py::object> answered_;  // answers not handed on yet, by item
    py::object wait_ = pyx::attr("multiprocessing.connection", "wait");
};

}  // namespace

void map(py::handle context, long workers, py::handle init, py::handle task, py::handle handover,
         py::list items, const std::function<void(py::handle)>& each) {
    MapRun run(std::move(items));
    run.start(context, workers, init, task, handover);
    while (!run.all_handed_on()) {
        run.receive();
        run.hand_on(each);
    }
    run.close();
}

py::object worker_start(py::handle handover, std::initializer_list<int> stop_signals) {
    py::tuple given = py::reinterpret_borrow<py::tuple>(handover);
    g_pool_folder = pyx::str(given[3]);
    py::object signal = pyx::imp("signal");
    py::cpp_function handler(&on_stop_signal, py::arg("signum"), py::arg("frame"));
    std::vector<int> signals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (int sig : stop_signals) {
        signals.push_back(sig);
        pyx::add_interrupting_signal(sig);  // it cancels a running query too
    }
    for (int sig : signals) signal.attr("signal")(sig, handler);
    // Blocked in the fork server it comes from (start_fork_server): a Ctrl-C that came meanwhile
    // arrives now.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
    tie_to_caller(given[1]);

    py::object environ = pyx::lib::environ();
    environ.attr("clear")();
    environ.attr("update")(given[2]);
    // Its temporary files (its dbt runs' own folders, ...) go into the pool's folder, which the
    // caller removes once its workers have ended: a worker killed at the end of its grace leaves
    // none behind.
    environ["TMPDIR"] = py::str(g_pool_folder);
    pyx::imp("tempfile").attr("tempdir") = py::str(g_pool_folder);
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
        // The grace starts when a stop signal comes, also while the task waits in a library call
        // that does not return to Python before its end (the signal's handler runs only then).
        pyx::CancelOnInterruption grace(&end_within_grace);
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

namespace {

// Sends a worker's answer to an item: (true, result) or (false, the error). An error that does
// not pickle goes as its text.
void answer(py::handle connection, bool ok, py::handle value) {
    try {
        connection.attr("send")(py::make_tuple(ok, value));
    } catch (py::error_already_set& e) {
        if (ok || !e.matches(PyExc_Exception)) throw;
        py::object text =
            py::str("{}: {}").format(py::type::handle_of(value).attr("__name__"), value);
        connection.attr("send")(py::make_tuple(false, pyx::attr("builtins", "RuntimeError")(text)));
    }
}

// A worker of `map`: init(handover) once, then task(item) for each item the caller sends, until
// the caller closes its end. An error of `init` is the answer to every item.
void serve(py::object handover, py::object connection, py::object init, py::object task) {
    py::object failed = py::none();
    try {
        init(handover);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failed = e.value();
    }
    while (true) {
        py::object item;
        try {
            item = connection.attr("recv")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_EOFError)) throw;
            break;
        }
        if (!failed.is_none()) {
            answer(connection, false, failed);
            continue;
        }
        py::object result;
        try {
            result = task(item);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            answer(connection, false, e.value());
            continue;
        }
        answer(connection, true, result);
    }
    worker_end();
}

}  // namespace

}  // namespace morvalink::cli::utils::pools

MORVALINK_MODULE(cli_utils_pools, m) {
    using namespace morvalink::cli::utils::pools;
    m.doc() = "Worker-process pools: fork server, hand-over of the workers' state, clean-up.";
    m.def("_serve", &serve, py::arg("handover"), py::arg("connection"), py::arg("init"),
          py::arg("task"), "A worker of a pool driven by map: its items until the caller ends.");
}
