// The one owner of the process's signals: interruptions (SIGINT, SIGTERM, SIGHUP, SIGQUIT) and
// what they do to a command, the steps an interruption must not wait for, the child process groups
// that hear of it, deadlines, and the cancel of a call that blocks the main thread. Nothing else in
// the package sets a signal handler in the calling process; every piece below asks this one (the
// alarm clock of deadlines and graces: alarm_clock.hpp; the query watcher: query_watcher.hpp).
//
// Its states, and what each signal does in them. "Its own action" is where the program left the
// signal's action at Python's own (the default one; KeyboardInterrupt for SIGINT): the owner
// takes only those. A handler the program set in Python runs as before, after the running steps'
// child groups heard of the signal; an ignored signal stays ignored; a handler set outside Python
// (signal.getsignal gives None) is never touched, in any state.
//
//   state               | SIGINT, SIGTERM, SIGHUP, SIGQUIT at their own action    | SIGALRM
//   --------------------+---------------------------------------------------------+-------------
//   no command          | as without the package (KeyboardInterrupt, or the end   | the
//                       | of the process); in a CleanUpOnTermination its clean-up | program's
//                       | runs first; a BoundedStep's child group hears of each   |
//   a command           | the first interrupts: KeyboardInterrupt on the main     | the
//                       | thread (once a deferred step is over), SIGINT to the    | program's
//                       | running steps' child groups, the query watcher cancels, |
//                       | the steps' grace begins                                 |
//   interrupted, in its | held back (counted); a step still running GRACE_SECONDS | the
//   grace               | after the first gets InterruptionGraceExpired, twice a  | program's
//                       | second                                                  |
//   held back           | (an interrupted command of the program's supervisor     | the
//                       | ended) held back until the process ends                 | program's
//   after the command   | as without the package (the actions are given back as   | the program's
//                       | they were when the command started, also after an       |
//                       | interrupted one); ignored in a process of the program's |
//                       | supervisor, which answers them itself (supervisor.hpp)  |
//   stopped, continued  | as in the state it was stopped in; a grace or deadline  | the
//                       | whose time passed meanwhile ends as it continues        | program's
//
// SIGALRM is the program's in every state, whatever its handler (in Python, or outside it as a
// C-level one is): its timers (signal.alarm, signal.setitimer), also those that re-arm themselves
// from its handler, fire on time whether deadlines are armed or not. Deadlines and graces use a
// timer of their own, which sends a real-time signal that nothing else uses to the main thread
// (alarm_clock.hpp). The interrupting signals are held while handlers are set, and a handler that
// Python runs at that moment raises its exception where the program gets it
// (signal_actions.hpp): no interruption is lost to a change of handlers.
//
// The owner's handler runs on the main thread, whichever thread the kernel handed the signal to,
// and the wait the main thread is in (a lock, a queue, a pipe) ends for it: a front handler at the
// C level sends the signal on to the main thread, and nudges it until the handler has run
// (signal_actions.hpp). Signals that arrive together are one interruption.
//
// Run as the program, the command's process is a child of the supervisor (supervisor.hpp): it is
// told of an interruption as SIGTERM, tells the supervisor of one that reached it alone (its
// standard error is held back from then on), and asks it for the time of a clean-up step that
// waits for an outside service.
#pragma once

#include <functional>
#include <memory>

#include "pyx/pyx.hpp"
#include "pyx/query_watcher.hpp"

namespace pyx {

// Seconds a step that an interruption reached (an in-process dbt run, a dbt child process, a
// pool's workers) gets to return before the command stops waiting for it. A cancelled GitHub
// Actions job gets SIGINT, then SIGTERM 7.5 seconds later and SIGKILL 2.5 seconds after that: the
// grace leaves the clean-ups the rest of that window.
constexpr double GRACE_SECONDS = 4.0;

// True on the interpreter's main thread (the only one that may set signal handlers).
bool on_main_thread();

// For the life of a command: the first SIGINT, SIGTERM, SIGHUP or SIGQUIT (each where its action
// was Python's own: the default action, or KeyboardInterrupt for SIGINT) interrupts it: the child
// process groups of running steps hear of it as SIGINT, the running steps get their grace, and
// KeyboardInterrupt is raised on the main thread, so every clean-up of the command runs on the way
// out. Every later one is held back, so those clean-ups run to their end (only SIGKILL cuts them
// short). After an interrupted command of the program's supervisor the signals stay held back until
// the process ends (it is on its way out); a script that called the command gets its actions back
// as it had them. A signal that the program ignores or handles itself is left to it. Off the main
// thread it does nothing.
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

// A class whose instances hold back the running command's first interruption as
// with_interruption_deferred does, for a `with` block of a library's that would otherwise ignore
// the signal meanwhile (and lose it).
py::object interruption_deferral_class();

// Whether the running command was interrupted, and how many interruptions were held back after the
// first.
bool interrupted();
int held_back();

// Libraries swallow an interruption now and then: Python's import machinery reports one raised in
// a weakref callback of its module locks and goes on, an extension module's import turns it into
// an ImportError that its package takes for a missing accelerator, a parser turns it into a
// failure of its own and starts again. The KeyboardInterrupt that the command's interruption is
// raised as is watched until the command takes it (interruption_taken); one that is gone before
// that was swallowed, and the command starts nothing new after it: the next BoundedStep (a dbt
// run, a child process) or worker pool it would start raises the interruption again instead
// (refuse_after_swallowed_interruption), and so does the next signal.

// The running command has taken its interruption: it ends as interrupted, and what it does from
// now on is its clean-up.
void interruption_taken();

// Raises the running command's interruption again (KeyboardInterrupt, watched as above), where
// the command sees that it was interrupted but nothing was raised.
[[noreturn]] void raise_interruption();

// Where the command would start something new (a worker pool, say): raises its interruption again
// when a library swallowed it, and the main thread is not on its way out of something else (an
// exception in flight or being handled). Off the main thread it does nothing.
void refuse_after_swallowed_interruption();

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

// For its lifetime, outside a command, an interrupting signal whose action is the default one (the
// process ends on the spot: SIGTERM, SIGHUP and SIGQUIT as Python leaves them) first runs
// `clean_up` (it must not raise) and then ends the process. Inside a command it interrupts it
// instead, and the command's own clean-ups run.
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
// error that the caller reports instead. Deadlines nest (the alarm clock is armed for the earliest
// of them), and leave SIGALRM and the program's own timers alone. An interruption that comes as
// the deadline ends is raised in place of what the body returned or raised. Needs the main
// thread; elsewhere, or with `seconds` not above zero, the body runs without a deadline.
py::object with_deadline(double seconds, const std::function<py::object()>& body,
                         const std::function<void()>& expired);

// CancelOnInterruption: see query_watcher.hpp.

// Makes `sig` an interruption for CancelOnInterruption in this process (a pool's worker is told
// to stop by a signal of the pool library's own).
void add_interrupting_signal(int sig);

}  // namespace pyx
