// Signals in a command's life: interruptions, deadlines, and the cancel of a call that blocks the
// main thread when an interruption comes (see signals.hpp).
#include "pyx/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>

namespace pyx {

const int TERMINATING_SIGNALS[2] = {SIGTERM, SIGHUP};

namespace {

// Signals added as interruptions besides SIGINT, SIGTERM and SIGHUP (read by the watcher thread).
std::atomic<bool> g_added[256];

bool is_interrupting(unsigned char sig) {
    return sig == SIGINT || sig == SIGTERM || sig == SIGHUP || g_added[sig];
}

// The byte that tells the watcher to end: no signal has the number 0.
constexpr unsigned char STOP = 0;

// How many SingleInterruption scopes hold later interruptions back (their first one has come):
// an interruption then cancels nothing, so the clean-ups that the first one set going run on.
std::atomic<int> g_holding_back{0};

// Puts back the handlers that a scope replaced. A destructor must not throw: an error while
// putting a handler back is reported as unraisable and the rest are still put back.
void restore_handlers(py::handle signal, std::vector<std::pair<int, py::object>>& saved) {
    if (saved.empty()) return;
    py::error_scope pending;
    for (auto& [sig, previous] : saved) {
        if (PyObject* done = PyObject_CallMethod(signal.ptr(), "signal", "iO", sig, previous.ptr()))
            Py_DECREF(done);
        else
            PyErr_WriteUnraisable(signal.ptr());
    }
    saved.clear();
}

timeval to_timeval(double seconds) {
    timeval tv{};
    if (seconds <= 0) return tv;
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - std::floor(seconds)) * 1e6);
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    return tv;
}

double to_seconds(const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

}  // namespace

bool on_main_thread() {
    py::object threading = imp("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

InterruptOnTermination::InterruptOnTermination() {
    if (!on_main_thread()) return;
    signal_ = imp("signal");
    py::object signal = signal_;
    py::object interrupt = signal.attr("default_int_handler");
    for (int sig : TERMINATING_SIGNALS) {
        py::object previous = signal.attr("getsignal")(sig);
        if (!previous.is(signal.attr("SIG_DFL"))) continue;
        signal.attr("signal")(sig, interrupt);
        saved_.emplace_back(sig, previous);
    }
}

InterruptOnTermination::~InterruptOnTermination() {
    restore_handlers(signal_, saved_);
}

SingleInterruption::SingleInterruption() : state_(std::make_shared<State>()) {
    if (!on_main_thread()) return;
    signal_ = imp("signal");
    py::object interrupting = signal_.attr("default_int_handler");
    std::shared_ptr<State> state = state_;
    py::cpp_function handler(
        [state](py::object, py::object) {
            if (state->interrupted) {
                ++state->held_back;
                return;
            }
            state->interrupted = true;
            ++g_holding_back;
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw py::error_already_set();
        },
        py::arg("signum"), py::arg("frame"));
    for (int sig : {SIGINT, TERMINATING_SIGNALS[0], TERMINATING_SIGNALS[1]}) {
        py::object previous = signal_.attr("getsignal")(sig);
        if (!previous.is(interrupting)) continue;
        signal_.attr("signal")(sig, handler);
        saved_.emplace_back(sig, previous);
    }
}

SingleInterruption::~SingleInterruption() {
    restore_handlers(signal_, saved_);
    if (state_->interrupted) --g_holding_back;
}

py::object with_deadline(double seconds, const std::function<py::object()>& body,
                         const std::function<void()>& expired) {
    if (!(seconds > 0) || !on_main_thread()) return body();
    py::object signal = imp("signal");
    // The stop is an exception class of this deadline alone, outside Exception, so no library's
    // handler of ordinary errors takes it for one of its own (nor retries after it).
    py::object stop = attr("builtins", "type")(
        "DeadlinePassed", py::make_tuple(py::handle(PyExc_BaseException)),
        py::dict("__module__"_a = "pyx", "__doc__"_a = "A deadline of the command passed."));
    auto active = std::make_shared<bool>(true);
    py::cpp_function handler(
        [active, stop](py::object, py::object) {
            if (!*active) return;
            PyErr_SetNone(stop.ptr());
            throw py::error_already_set();
        },
        py::arg("signum"), py::arg("frame"));
    py::object previous = signal.attr("getsignal")(SIGALRM);
    if (previous.is_none()) previous = signal.attr("SIG_DFL");
    signal.attr("signal")(SIGALRM, handler);

    // Every second after the deadline the stop comes again, should something swallow it.
    itimerval timer{}, outer{};
    timer.it_value = to_timeval(seconds);
    timer.it_interval = to_timeval(1.0);
    const auto started = std::chrono::steady_clock::now();
    setitimer(ITIMER_REAL, &timer, &outer);
    auto restore = [&]() {
        *active = false;
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        // Signals already on their way are handled here: a stop meets the inactive handler (not
        // the outer one), an interruption raises as it would have a moment later.
        const bool raised = PyErr_CheckSignals() < 0;
        std::unique_ptr<py::error_already_set> pending;
        if (raised) pending = std::make_unique<py::error_already_set>();
        signal.attr("signal")(SIGALRM, previous);
        if (outer.it_value.tv_sec != 0 || outer.it_value.tv_usec != 0) {
            std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
            itimerval again = outer;
            again.it_value =
                to_timeval(std::max(to_seconds(outer.it_value) - spent.count(), 0.001));
            setitimer(ITIMER_REAL, &again, nullptr);
        }
        if (pending) throw *pending;
    };
    try {
        return finally(body, restore);
    } catch (py::error_already_set& e) {
        if (!e.matches(stop)) throw;
    }
    expired();
    raise(PyExc_TimeoutError, "The deadline of " + std::to_string(seconds) + " seconds passed");
}

void add_interrupting_signal(int sig) {
    if (sig > 0 && sig < 256) g_added[sig] = true;
}

CancelOnInterruption::CancelOnInterruption(void (*cancel)()) {
    if (!on_main_thread()) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) pyx::raise(PyExc_OSError, "no pipe for the signal watcher");
    // Python's signal handler writes without waiting; the watcher reads waiting.
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    auto close_both = [&] {
        ::close(fds[0]);
        ::close(fds[1]);
    };
    try {
        previous_fd_ = imp("signal")
                           .attr("set_wakeup_fd")(fds[1], "warn_on_full_buffer"_a = false)
                           .cast<int>();
    } catch (py::error_already_set&) {
        close_both();
        throw;
    }
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    // The one thread of its own that the package starts: a signal cannot reach Python code while
    // the main thread waits in a library, so another thread must ask the library to stop.
    watcher_ = std::thread([this, cancel] { watch(cancel); });
}

void CancelOnInterruption::watch(void (*cancel)()) {
    unsigned char bytes[64];
    while (true) {
        ssize_t n = ::read(read_fd_, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bool stop = false, interrupted = false;
        for (ssize_t i = 0; i < n; ++i) {
            if (bytes[i] == STOP)
                stop = true;
            else if (is_interrupting(bytes[i]) && g_holding_back == 0)
                interrupted = true;
        }
        // Whoever listened before hears of the signals too.
        if (previous_fd_ >= 0)
            for (ssize_t i = 0; i < n; ++i)
                if (bytes[i] != STOP) (void)!::write(previous_fd_, &bytes[i], 1);
        if (interrupted) interrupted_ = true;
        if (stop) return;  // the call has returned: nothing left to cancel
        if (!interrupted) continue;
        py::gil_scoped_acquire gil;
        try {
            cancel();
        } catch (py::error_already_set& e) {
            // No KeyboardInterrupt or SystemExit arises off the main thread: this is the cancel's
            // own failure, and the interruption goes on without it.
            e.discard_as_unraisable("cancelling the running query");
        } catch (const std::exception&) {
        }
    }
}

bool CancelOnInterruption::stop() {
    if (!watcher_.joinable()) return interrupted_;
    {
        // Called by the destructor too, which must not throw: an error on its way out stays
        // pending as it is.
        py::error_scope pending;
        try {
            imp("signal").attr("set_wakeup_fd")(previous_fd_);
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("restoring the signal wakeup descriptor");
        }
    }
    // The watcher reads in order: once it has read this byte, it has read every signal before.
    const unsigned char stop = STOP;
    (void)!::write(write_fd_, &stop, 1);
    {
        py::gil_scoped_release nogil;  // the watcher may be waiting for the GIL to cancel
        watcher_.join();
    }
    ::close(read_fd_);
    ::close(write_fd_);
    return interrupted_;
}

void CancelOnInterruption::finish() {
    if (stop()) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
}

CancelOnInterruption::~CancelOnInterruption() {
    stop();
}

}  // namespace pyx
