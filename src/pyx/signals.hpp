// The one owner of the process's signals: interruptions (SIGINT, SIGTERM, SIGHUP) and what they
// do to a command, the steps an interruption must not wait for, the child process groups that hear
// of it, deadlines (SIGALRM), and the cancel of a call that blocks the main thread. Nothing else in
// the package sets a signal handler in the calling process; every piece below asks this one.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "pyx/pyx.hpp"

namespace pyx {

// Seconds a step that an interruption reached (an in-process dbt run, a dbt child process, a
// pool's workers) gets to return before the command stops waiting for it. A cancelled GitHub
// Actions job gets SIGINT, then SIGTERM 7.5 seconds later and SIGKILL 2.5 seconds after that: the
// grace leaves the clean-ups the rest of that window.
constexpr double GRACE_SECONDS = 4.0;

// True on the interpreter's main thread (the only one that may set signal handlers).
bool on_main_thread();

// For the life of a command: the first SIGINT, SIGTERM or SIGHUP (each where its action was
// Python's own: the default action, or KeyboardInterrupt for SIGINT) interrupts it: the child
// process groups of running steps hear of it as SIGINT, the running steps get their grace, and
// KeyboardInterrupt is raised on the main thread, so every clean-up of the command runs on the way
// out. Every later one is held back, so those clean-ups run to their end (only SIGKILL cuts them
// short). After an interrupted command the signals stay held back until the process ends (it is on
// its way out) or another command starts. A signal that the program ignores or handles itself is
// left to it. Off the main thread it does nothing.
class CommandSignals {
  public:
    CommandSignals();
    ~CommandSignals();
    CommandSignals(const CommandSignals&) = delete;
    CommandSignals& operator=(const CommandSignals&) = delete;

    // Imports the extension modules whose initialisation an interruption would crash (orjson's),
    // with the interruption held until they are in and raised then (KeyboardInterrupt). The
    // command calls it first thing.
    void import_fragile_modules();

  private:
    bool active_ = false;
};

// Runs `body` with the running command's first interruption held until it has returned: a step
// that an exception must not cut in two (a worker's start, whose request to the fork server and
// whose state would be left half-written). The interruption is raised then (KeyboardInterrupt), in
// place of an error that `body` raised meanwhile. It nests; outside a command it changes nothing.
py::object with_interruption_deferred(const std::function<py::object()>& body);

// Whether the running command was interrupted, and how many interruptions were held back after the
// first.
bool interrupted();
int held_back();

// A step that an interruption must not wait for beyond the grace. When the first interruption of a
// command comes while it runs, it has GRACE_SECONDS to return; then InterruptionGraceExpired (a
// KeyboardInterrupt) is raised on the main thread wherever the step waits, and again twice a
// second until it has returned. A step that starts after the interruption belongs to the clean-up
// and runs to its end. A child process group given to it (`child_group`, its process group id)
// hears of the first interruption as SIGINT, and of no later one; outside a command it hears of
// every SIGINT, SIGTERM, SIGHUP and SIGQUIT that the process gets, which then does what it did
// before. Off the main thread it does nothing.
class BoundedStep {
  public:
    explicit BoundedStep(long child_group = 0);
    ~BoundedStep();
    BoundedStep(const BoundedStep&) = delete;
    BoundedStep& operator=(const BoundedStep&) = delete;

    // Whether its child process group was sent a signal.
    bool told() const;

  private:
    struct Entry;
    std::unique_ptr<Entry> entry_;
};

// For its lifetime, outside a command, SIGTERM and SIGHUP whose action is the default one (the
// process ends on the spot) first run `clean_up` (it must not raise) and then end the process by
// the same signal. Inside a command they interrupt it instead, and the command's own clean-ups run.
class CleanUpOnTermination {
  public:
    explicit CleanUpOnTermination(std::function<void()> clean_up);
    ~CleanUpOnTermination();
    CleanUpOnTermination(const CleanUpOnTermination&) = delete;
    CleanUpOnTermination& operator=(const CleanUpOnTermination&) = delete;

  private:
    std::unique_ptr<std::function<void()>> clean_up_;
};

// Runs `body` with a deadline `seconds` from now on the whole of it: when the deadline passes
// while the body still runs, the body is stopped wherever it waits (a connection, a read, a
// pause; a retry loop) and `expired` is called, inside the handling of that stop, to raise the
// error that the caller reports instead. Deadlines nest, and a timer that the program set itself
// (signal.setitimer, signal.alarm) still fires on time, through its own handler, while one runs:
// the process's one alarm clock is armed for the earliest of them. Needs the main thread
// (SIGALRM); elsewhere, or with `seconds` not above zero, the body runs without a deadline.
py::object with_deadline(double seconds, const std::function<py::object()>& body,
                         const std::function<void()>& expired);

// For its lifetime, an interruption (SIGINT, SIGTERM, SIGHUP, or a signal added with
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
    bool interrupted() const { return interrupted_; }

  private:
    // Stops the watcher; whether an interruption came while it watched.
    bool stop();
    void watch(void (*cancel)());
    int read_fd_ = -1;
    int write_fd_ = -1;
    int previous_fd_ = -1;
    bool held_from_start_ = false;
    std::atomic<bool> interrupted_{false};
    struct Asked;  // tells the main thread's handler that the cancel was asked
    std::unique_ptr<Asked> asked_;
    std::thread watcher_;
};

// Makes `sig` an interruption for CancelOnInterruption in this process (a pool's worker is told
// to stop by a signal of the pool library's own).
void add_interrupting_signal(int sig);

}  // namespace pyx
