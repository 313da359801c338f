// How a command meets signals: SIGTERM and SIGHUP interrupt it as Ctrl-C does, a later
// interruption can wait for the clean-up of the first, a deadline (SIGALRM) bounds a wait, and an
// interruption cancels the warehouse query that the main thread waits for.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "pyx/pyx.hpp"

namespace pyx {

// The signals that end a command as an interruption (KeyboardInterrupt), besides SIGINT.
extern const int TERMINATING_SIGNALS[2];

// True on the interpreter's main thread (the only one that may set signal handlers).
bool on_main_thread();

// For its lifetime, SIGTERM and SIGHUP raise KeyboardInterrupt where their action was the
// default (the process would have ended on the spot), so every clean-up of the command runs on
// the way out, as after Ctrl-C; the previous actions come back when it ends. A signal that the
// process ignores or that has a handler of its own is left as it is. Off the main thread it does
// nothing.
class InterruptOnTermination {
  public:
    InterruptOnTermination();
    ~InterruptOnTermination();
    InterruptOnTermination(const InterruptOnTermination&) = delete;
    InterruptOnTermination& operator=(const InterruptOnTermination&) = delete;

  private:
    py::object signal_;
    std::vector<std::pair<int, py::object>> saved_;
};

// For its lifetime, the first SIGINT, SIGTERM or SIGHUP that interrupts (its handler is Python's
// KeyboardInterrupt handler) raises KeyboardInterrupt as before; every later one is held back, so
// the clean-ups that the first one set going run to their end instead of being cut short (a
// cancelled GitHub Actions job gets SIGINT, then SIGTERM seconds later). Only SIGKILL ends the
// process before then; the clean-ups' own deadlines keep them short. Off the main thread it does
// nothing.
class SingleInterruption {
  public:
    SingleInterruption();
    ~SingleInterruption();
    SingleInterruption(const SingleInterruption&) = delete;
    SingleInterruption& operator=(const SingleInterruption&) = delete;

    // Whether an interruption has come, and how many were held back after it.
    bool interrupted() const { return state_->interrupted; }
    int held_back() const { return state_->held_back; }

  private:
    struct State {
        bool interrupted = false;
        int held_back = 0;
    };
    std::shared_ptr<State> state_;
    py::object signal_;
    std::vector<std::pair<int, py::object>> saved_;
};

// Runs `body` with a deadline `seconds` from now on the whole of it: when the deadline passes
// while the body still runs, the body is stopped wherever it waits (a connection, a read, a
// pause; a retry loop) and `expired` is called, inside the handling of that stop, to raise the
// error that the caller reports instead. Needs the main thread (SIGALRM); elsewhere, or with
// `seconds` not above zero, the body runs without a deadline. An outer deadline is put back
// afterwards.
py::object with_deadline(double seconds, const std::function<py::object()>& body,
                         const std::function<void()>& expired);

// For its lifetime, an interruption (SIGINT, SIGTERM, SIGHUP, or a signal added with
// add_interrupting_signal) calls `cancel` at once, even while the main thread waits inside a
// library call that does not come back to Python before it ends (a database driver waiting for
// its query). Python runs signal handlers on the main thread only, between two steps of Python
// code, so the interruption itself (KeyboardInterrupt) comes only once that call has returned;
// `cancel` is what makes it return. It runs on a watcher thread, with the GIL, and must only ask
// the library to stop (an error it raises is reported as unraisable). The watcher learns of the
// signal through Python's wakeup descriptor (signal.set_wakeup_fd), which the C-level handler
// writes to as the signal arrives; the previous wakeup descriptor is restored at the end and
// still hears of every signal meanwhile. Off the main thread it does nothing.
class CancelOnInterruption {
  public:
    explicit CancelOnInterruption(void (*cancel)());
    ~CancelOnInterruption();
    CancelOnInterruption(const CancelOnInterruption&) = delete;
    CancelOnInterruption& operator=(const CancelOnInterruption&) = delete;

    // Ends the watching once the call has returned, and raises KeyboardInterrupt when an
    // interruption came meanwhile: a library may take the interruption for its own (DuckDB's
    // driver stops its query and reports that as an error of the query), and it still ends the
    // run. Nothing is raised when the call already raised.
    void finish();

  private:
    // Stops the watcher; whether an interruption came while it watched.
    bool stop();
    void watch(void (*cancel)());
    int read_fd_ = -1;
    int write_fd_ = -1;
    int previous_fd_ = -1;
    std::atomic<bool> interrupted_{false};
    std::thread watcher_;
};

// Makes `sig` an interruption for CancelOnInterruption in this process (a pool's worker is told
// to stop by a signal of the pool library's own).
void add_interrupting_signal(int sig);

}  // namespace pyx
