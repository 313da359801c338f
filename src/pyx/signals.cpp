// SIGTERM and SIGHUP as interruptions of a command, and the cancel of a call that blocks the main
// thread when one comes (see signals.hpp).
#include "pyx/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

void add_interrupting_signal(int sig) {
    if (sig > 0 && sig < 256) g_added[sig] = true;
}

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
    if (saved_.empty()) return;
    // A destructor must not throw: an error while putting a handler back is reported as
    // unraisable and the rest are still put back.
    py::error_scope pending;
    for (auto& [sig, previous] : saved_) {
        if (PyObject* done =
                PyObject_CallMethod(signal_.ptr(), "signal", "iO", sig, previous.ptr()))
            Py_DECREF(done);
        else
            PyErr_WriteUnraisable(signal_.ptr());
    }
}

}  // namespace pyx

namespace pyx {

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
            else if (is_interrupting(bytes[i]))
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
