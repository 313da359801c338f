// The query watcher: a thread that asks a library call blocking the main thread (a database
// driver waiting for its query) to stop when an interruption comes, since Python's own handler of
// the signal runs only once that call has returned. Declared for the package in signals.hpp.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "pyx/pyx.hpp"

namespace pyx {

// For its lifetime, an interruption (SIGINT, SIGTERM, SIGHUP, SIGQUIT, or a signal added with
// add_interrupting_signal) that is not held back calls `cancel` at once, even while the main
// thread waits inside a library call that does not come back to Python before it ends (a database
// driver waiting for its query). Python runs signal handlers on the main thread only, between two
// steps of Python code, so the interruption itself (KeyboardInterrupt) comes only once that call
// has returned; `cancel` is what makes it return. It runs on a watcher thread, with the GIL, and
// must only ask the library to stop (an error it raises is reported as unraisable). The watcher
// learns of the signal through Python's wakeup descriptor (signal.set_wakeup_fd), which the
// C-level handler writes to as the signal arrives; the previous wakeup descriptor is restored at
// the end and still hears of every signal meanwhile. The interruption is raised on the main thread
// once `cancel` has returned (or after a second at most): a library that takes the signal for its
// own while it waits (DuckDB's driver) would otherwise unwind and close its connection before the
// cancel reached it, and that close runs the query to its end. Once interrupted, `cancel` is called
// again four times a second until the call has returned: a query that started after it (a thread
// of the library's went on to its next statement) is stopped too. Off the main thread it does
// nothing.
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

    // Whether an interruption came while it watched (callable from any thread): a call may go on
    // after it when a library swallowed the KeyboardInterrupt.
    bool saw_interruption() const { return interrupted_; }

  private:
    // Stops the watcher; whether an interruption came while it watched.
    bool stop();
    void watch(void (*cancel)());
    int read_fd_ = -1;
    int write_fd_ = -1;
    int previous_fd_ = -1;
    bool held_from_start_ = false;
    std::atomic<bool> interrupted_{false};
    std::unique_ptr<struct CancelAsked> asked_;  // tells the owner's handler the cancel was asked
    std::thread watcher_;
};

// (The owner's handler, on the main thread.) Before an interruption by `sig` unwinds the main
// thread, waits (the GIL released, a second at most) until the running watcher has asked for its
// cancel.
void await_running_cancel(int sig);

}  // namespace pyx
