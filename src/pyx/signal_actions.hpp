// Setting the actions of signals without losing one that arrives meanwhile, and acting on a signal
// as its previous action would have. Shared by the signal owner (signals.cpp), the alarm clock and
// the query watcher; nothing else sets a signal's action in the calling process.
//
// An interrupting signal whose action is a Python handler is taken at the C level by a front
// handler of this file, in front of Python's own: the kernel hands a signal sent to the process to
// any of its threads, and one taken by a thread other than the main one (the main thread waits
// with the signal pending already, or is stopped and continued) never wakes the main thread from
// the call it waits in (a lock, a queue): Python runs its handlers there only, so the interruption
// would wait for that call's end. The front handler sends the signal on to the main thread, where
// Python's handler then runs and the call it waits in returns. As it first sees a signal that
// interrupts a command, it also tells the program's supervisor (supervisor.hpp).
#pragma once

#include <signal.h>

#include <optional>
#include <utility>
#include <vector>

#include "pyx/pyx.hpp"

namespace pyx::actions {

// The signals that interrupt a command.
inline constexpr int INTERRUPTING[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Whether `sig` interrupts: one of INTERRUPTING, or one made an interruption with
// add_interrupting_signal. Callable from any thread.
bool is_interrupting(int sig);

py::object signal_module();

// Makes `sig` one of the signals held while actions are set (the alarm clock's).
void hold_while_setting(int sig);

// What a handler raised while actions were set: empty when none raised.
using Raised = std::optional<py::error_already_set>;

// Sets each signal's action (signal.signal) with every interrupting signal and the alarm clock's
// held (blocked) meanwhile: one that arrives then is delivered when all are set, to the action set
// then. Python runs the handlers of signals that came before at each setting; an exception that
// one of them raises does not stop the setting: the first is returned for the caller to raise,
// and later ones are reported as unraisable.
[[nodiscard]] Raised set_actions(const std::vector<std::pair<int, py::object>>& actions);

// Whether `sig` interrupts the running command now (its action is Python's own, and a command
// runs or an interrupted one ends): the front handler tells the supervisor as it arrives. Set by
// the signal owner.
void set_interrupts_command(int sig, bool interrupts);

// The owner's handler has run on the main thread: the nudges that make sure it runs stop.
void stop_nudging();

// Raises what a handler raised: now, where the caller may raise, or on the main thread at its next
// step of Python code (raise_soon), where the caller may not (a destructor). Either way it reaches
// the program as it would have had the handler run there.
void raise_now(Raised raised);
void raise_soon(Raised raised);

// Does what `action` (a signal's action before the owner's) would have done with `sig`: nothing
// when ignored, its handler when there is one, and the end of the process by the signal when it
// is the default.
void act_as(py::handle action, int sig, py::handle frame);

}  // namespace pyx::actions
