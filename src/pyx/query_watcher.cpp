// The query watcher (see query_watcher.hpp): a thread that reads Python's wakeup descriptor and
// cancels the blocking call on the first interruption.
#include "pyx/query_watcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "pyx/signal_actions.hpp"
#include "pyx/signals.hpp"

namespace pyx {

namespace {

// The byte that tells the watcher to end: no signal has the number 0.
constexpr unsigned char STOP = 0;

// Seconds the owner's handler waits at most for a watcher's cancel, and milliseconds between the
// cancels a watcher asks for once interrupted.
constexpr double CANCEL_WAIT_SECONDS = 1.0;
constexpr int CANCEL_REPEAT_MS = 250;

}  // namespace

// What a watcher tells the main thread's handler: that it has asked for the cancel of the first
// interruption (or has ended), so the interruption may unwind the main thread.
struct CancelAsked {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    CancelAsked* outer = nullptr;  // the watcher running before this one

    void mark_done() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        changed.notify_all();
    }
};

namespace {

// The innermost running watcher (main thread only).
CancelAsked* g_watching = nullptr;

}  // namespace

void await_running_cancel(int sig) {
    CancelAsked* asked = g_watching;
    if (!asked || !actions::is_interrupting(sig)) return;
    py::gil_scoped_release nogil;
    std::unique_lock<std::mutex> lock(asked->mutex);
    asked->changed.wait_for(lock, std::chrono::duration<double>(CANCEL_WAIT_SECONDS),
                            [asked] { return asked->done; });
}

CancelOnInterruption::CancelOnInterruption(void (*cancel)()) {
    if (!on_main_thread()) return;
    // Once a command is interrupted, later signals are held back: a call that starts then belongs
    // to the clean-up, and nothing cancels it.
    held_from_start_ = pyx::interrupted();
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
    asked_ = std::make_unique<CancelAsked>();
    if (held_from_start_) asked_->done = true;
    asked_->outer = g_watching;
    g_watching = asked_.get();
    // The one thread of its own that the package starts: a signal cannot reach Python code while
    // the main thread waits in a library, so another thread must ask the library to stop.
    watcher_ = std::thread([this, cancel] { watch(cancel); });
}

void CancelOnInterruption::watch(void (*cancel)()) {
    auto ask = [cancel] {
        py::gil_scoped_acquire gil;
        try {
            cancel();
        } catch (py::error_already_set& e) {
            // No KeyboardInterrupt or SystemExit arises off the main thread: this is the cancel's
            // own failure, and the interruption goes on without it.
            e.discard_as_unraisable("cancelling the running query");
        } catch (const std::exception&) {
        }
    };
    unsigned char bytes[64];
    while (true) {
        if (interrupted_) {
            // Asked again until the call returns: a query that started after the last cancel (a
            // thread of the library's went on to its next statement) is stopped too.
            pollfd ready{read_fd_, POLLIN, 0};
            const int n = ::poll(&ready, 1, CANCEL_REPEAT_MS);
            if (n == 0) ask();
            if (n <= 0) continue;
        }
        ssize_t n = ::read(read_fd_, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bool stop = false, interrupting = false;
        for (ssize_t i = 0; i < n; ++i) {
            if (bytes[i] == STOP)
                stop = true;
            else if (actions::is_interrupting(bytes[i]))
                interrupting = true;
        }
        // Whoever listened before hears of the signals too.
        if (previous_fd_ >= 0)
            for (ssize_t i = 0; i < n; ++i)
                if (bytes[i] != STOP) (void)!::write(previous_fd_, &bytes[i], 1);
        // Only the first interruption cancels: the later ones are held back.
        const bool first = interrupting && !held_from_start_ && !interrupted_;
        if (interrupting && !held_from_start_) interrupted_ = true;
        if (stop) return;  // the call has returned: nothing left to cancel
        if (first) ask();
        if (interrupting) asked_->mark_done();
    }
}

bool CancelOnInterruption::stop() {
    if (!watcher_.joinable()) return interrupted_;
    if (g_watching == asked_.get()) g_watching = asked_->outer;
    asked_->mark_done();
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
    if (stop()) raise_interruption();
}

CancelOnInterruption::~CancelOnInterruption() {
    stop();
}

}  // namespace pyx
