// The alarm clock of deadlines (with_deadline) and of the graces of steps that an interruption
// reached (BoundedStep): timed entries that raise their exception on the main thread when due,
// all served by one timer of the process's own. Internal to the signal owner.
//
// The timer is a POSIX timer of its own (never the process's alarm timer, so SIGALRM, its
// handlers and signal.alarm/setitimer stay the program's) that sends a real-time signal nothing
// else uses (the highest one at its default action) to the main thread alone: a process-wide
// signal may be taken by any thread, and one that a thread other than the main one takes (after a
// stop and continue, the first thread to run takes it) leaves the main thread waiting where it
// waits. The signal's handler is the clock's while an entry is armed, and its default again (with
// a signal still on its way taken back) once no entry is left.
#pragma once

#include <limits>
#include <vector>

#include "pyx/pyx.hpp"
#include "pyx/signal_actions.hpp"

namespace pyx::clock {

constexpr double NEVER = std::numeric_limits<double>::infinity();

// Seconds on the clock's time line (CLOCK_MONOTONIC, which runs on while the process is stopped).
double now();

// One timed entry: `exception` (a class) is raised on the main thread at `due`, and again
// `repeat` seconds after each time, until the entry is removed. NEVER: not armed.
struct Alarm {
    double due = NEVER;
    double repeat = 1.0;
    py::object exception;
};

// Adds an entry, after those already there (when several are due, the first added is raised: an
// outer deadline's stop passes through an inner one). Raises what a handler raised while the
// clock's handler was set; the entry is not added then.
void add(Alarm* alarm);

// Removes an entry, and the clock's handler with the last one.
[[nodiscard]] actions::Raised remove(Alarm* alarm);

// Arms the clock for the entries' times after they were changed, its handler set as an entry is
// first armed.
[[nodiscard]] actions::Raised update();

}  // namespace pyx::clock
