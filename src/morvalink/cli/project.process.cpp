// How DBTProject runs dbt as a child process and in process: the child lives and dies with us, and
// neither form reads from the user's terminal or writes to our standard output descriptor.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <vector>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "morvalink/cli/project.parts.hpp"
#include "pyx/lib.hpp"
#include "pyx/signals.hpp"

namespace morvalink::cli::project {

namespace {

// The signals that end a run and that the child, in a session of its own, would not see otherwise.
const int FORWARDED[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// How long a child may take to end after it was told to (dbt cancels its queries on SIGINT),
// before it is killed.
const double GRACE_SECONDS = 10.0;

py::object os() {
    return pyx::imp("os");
}

// Sends `sig` to the child's process group; a group that is already gone is no error.
void signal_group(long pgid, int sig) {
    try {
        os().attr("killpg")(pgid, sig);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ProcessLookupError) && !e.matches(PyExc_PermissionError)) throw;
    }
}

// While a child runs, our terminating signals are passed on to its process group and then handled
// as they would have been without it: the previous Python handler runs (SIGINT raises
// KeyboardInterrupt), an ignored signal stays ignored, and a signal with the default action
// ends this process with that signal.
class Forwarding {
  public:
    explicit Forwarding(long pgid) : pgid_(pgid) {
        // Handlers can only be set from the main thread; elsewhere the parent-death signal alone
        // ties the child to us.
        if (!pyx::on_main_thread()) return;
        py::object signal = pyx::imp("signal");
        pyx::on_failure([&]() { install(signal); }, [&]() { restore(); });
    }

    // Puts the previous handlers back.
    void restore() {
        py::object signal = pyx::imp("signal");
        for (auto& [sig, previous] : saved_)
            signal.attr("signal")(sig, previous.is_none() ? signal.attr("SIG_DFL") : previous);
        saved_.clear();
    }

    bool forwarded() const { return forwarded_; }

  private:
    void install(py::object signal) {
        for (int sig : FORWARDED) {
            py::object previous = signal.attr("getsignal")(sig);
            long pgid_copy = pgid_;
            bool* forwarded = &forwarded_;
            py::cpp_function handler(
                [pgid_copy, forwarded, previous](int signum, py::object frame) {
                    *forwarded = true;
                    signal_group(pgid_copy, signum);
                    py::object signal = pyx::imp("signal");
                    if (previous.is(signal.attr("SIG_IGN"))) return;
                    if (pyx::truthy(pyx::attr("builtins", "callable")(previous))) {
                        previous(signum, frame);
                        return;
                    }
                    signal.attr("signal")(signum, signal.attr("SIG_DFL"));
                    os().attr("kill")(os().attr("getpid")(), signum);
                });
            saved_.emplace_back(sig, previous);
            signal.attr("signal")(sig, handler);
        }
    }

    long pgid_;
    bool forwarded_ = false;
    std::vector<std::pair<int, py::object>> saved_;
};

// Ends a child that is still running after its run was cut short: SIGINT first (unless a signal
// was already passed on), a grace period, then SIGKILL for the whole group; reaps it and closes
// its pipes.
void stop_child(py::object proc, long pgid, bool told) {
    py::object subprocess = pyx::imp("subprocess");
    if (proc.attr("poll")().is_none()) {
        if (!told) signal_group(pgid, SIGINT);
        try {
            proc.attr("wait")("timeout"_a = GRACE_SECONDS);
        } catch (py::error_already_set& e) {
            // Out of patience, or interrupted once more: no more waiting.
            if (!e.matches(subprocess.attr("TimeoutExpired")) &&
                !e.matches(PyExc_KeyboardInterrupt))
                throw;
        }
    }
    signal_group(pgid, SIGKILL);
    proc.attr("communicate")();
}

}  // namespace

py::tuple run_child_process(py::object argv, py::object cwd, py::object env) {
    py::object subprocess = pyx::imp("subprocess");
    const long parent = static_cast<long>(getpid());
    // Runs in the child between fork and exec: it dies when we die, even by SIGKILL.
    py::cpp_function in_child([parent]() {
#ifdef __linux__
        prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
        // We died before that took effect: do not run orphaned.
        if (static_cast<long>(getppid()) != parent) _exit(1);
    });
    // A session of its own: its own process group, so our signals reach it only as we pass them
    // on, and no controlling terminal, so a prompt can never wait for the user; no input at all.
    py::object proc = subprocess.attr("Popen")(
        argv, "cwd"_a = cwd, "env"_a = env, "stdin"_a = subprocess.attr("DEVNULL"),
        "stdout"_a = subprocess.attr("PIPE"), "stderr"_a = subprocess.attr("PIPE"), "text"_a = true,
        "start_new_session"_a = true, "preexec_fn"_a = in_child);
    const long pgid = proc.attr("pid").cast<long>();
    Forwarding forwarding(pgid);
    py::tuple streams = pyx::on_failure([&]() { return proc.attr("communicate")(); },
                                        [&]() {
                                            forwarding.restore();
                                            stop_child(proc, pgid, forwarding.forwarded());
                                        });
    forwarding.restore();
    return py::make_tuple(streams[0], streams[1], proc.attr("returncode"));
}

py::object run_with_private_descriptors(const std::function<void()>& body) {
    py::module_ sys = py::module_::import("sys");
    auto flush_all = [&]() {
        for (const char* name : {"stdout", "__stdout__"}) {
            py::object stream = py::getattr(sys, name, py::none());
            if (!stream.is_none() && py::hasattr(stream, "flush")) stream.attr("flush")();
        }
        std::fflush(nullptr);
    };
    py::object capture = pyx::attr("tempfile", "TemporaryFile")();
    py::object null_in = pyx::lib::builtin_open()(os().attr("devnull"), "r");
    // A descriptor that is closed at the start is closed again at the end (-1).
    auto dup_or_none = [](int fd) -> long {
        try {
            return os().attr("dup")(fd).cast<long>();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            return -1;
        }
    };
    flush_all();
    const long saved_out = dup_or_none(1), saved_in = dup_or_none(0);
    py::object old_stdin = py::getattr(sys, "stdin", py::none());
    os().attr("dup2")(capture.attr("fileno")(), 1);
    os().attr("dup2")(null_in.attr("fileno")(), 0);
    sys.attr("stdin") = null_in;
    auto restore = [&]() {
        flush_all();
        sys.attr("stdin") = old_stdin;
        for (auto [saved, fd] : {std::pair{saved_out, 1L}, std::pair{saved_in, 0L}}) {
            if (saved >= 0) {
                os().attr("dup2")(saved, fd);
                os().attr("close")(saved);
            } else {
                os().attr("close")(fd);
            }
        }
        null_in.attr("close")();
    };
    py::object data = pyx::finally(
        [&]() {
            pyx::finally(body, restore);
            capture.attr("seek")(0);
            return capture.attr("read")();
        },
        [&]() { capture.attr("close")(); });
    return data.attr("decode")("utf-8", "replace");
}

}  // namespace morvalink::cli::project
