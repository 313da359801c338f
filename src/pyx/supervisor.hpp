// The program's supervisor: when the package runs as the program (`python -m morvalink`, the
// `morvalink` script), the process splits in two at the package's start. The command runs in the
// child; the parent, a small loop that runs no Python, owns the outcome of an interruption:
//
// - it hears every interruption (SIGINT, SIGTERM, SIGHUP, SIGQUIT, to it or to its process group)
//   and tells the command once, with SIGTERM (a signal that no library ignores while it works);
//   later ones are held back until it ends;
// - from the first interruption on, it gives the command the grace of its steps and the time of
//   its own clean-ups (GRACE_SECONDS + CLEAN_UP_SECONDS, more when the clean-up asks for it with
//   ask_for_time), then kills whatever of the command still runs, wherever it waits or stops;
// - the command's end is the end of its processes: every descendant (it is their subreaper) still
//   alive after the command's process ended is ended too;
// - the command's temporary files are in a private folder under $TMPDIR (the child's TMPDIR),
//   which the command removes as it ends, and the supervisor once every process of the command
//   has ended;
// - the command's own process writes to the program's standard streams as they are (a terminal
//   stays one, and its writes to the two streams keep their order); the processes it starts write
//   their standard error through the supervisor (a pipe, the relay). Once interrupted, the
//   command's own standard error goes to the relay too, and the supervisor holds back what comes
//   through it: "Aborted." alone stands for it (the command's own, through the program's standard
//   error as before, or the supervisor's where the command could not write it), with status 1.
//
// A script that imports the package is not split: the command owner of signals.hpp alone serves
// it.
#pragma once

#include <functional>
#include <string>

#include "pyx/pyx.hpp"

namespace pyx {

// Seconds of the command's own clean-ups after a step's grace (removing files, ending pools,
// completing the record of the run): the supervisor kills the command GRACE_SECONDS +
// CLEAN_UP_SECONDS after the first interruption unless the clean-up asked for more. Within a
// cancelled GitHub Actions job's SIGKILL (10 seconds after its SIGINT), with room to spare.
constexpr double CLEAN_UP_SECONDS = 4.0;

// Seconds a step of the clean-up that waits for an outside service without a timeout of its own
// (the drop of the CI schema through dbt) asks of the supervisor.
constexpr double CLEAN_UP_STEP_SECONDS = 30.0;

// Called first thing by the package's module initialisation: splits the process in two when it
// runs the program, and returns in the child (the parent never returns). Otherwise does nothing.
void supervise_if_program();

// Whether this process is a command run under the supervisor.
bool supervised();

// In the supervised command: the temporary folder the program was started with, in which the
// command's private folder lies; elsewhere empty.
std::string outer_temporary_folder();

// In the supervised command: a step of the clean-up that waits for an outside service (a request
// with its timeout, the drop of a schema) needs `seconds` from now; the supervisor's bound moves
// that far when it is later. Elsewhere it does nothing.
void ask_for_time(double seconds);

// In the supervised command: the interrupting signals, which its process only notes from the split
// on (a handler of the supervisor's: nothing of the command runs it), reach it from now on
// (called once the command's signal owner has set its handlers, on the main thread); one that came
// meanwhile interrupts it now. Elsewhere it does nothing.
void release_held_signals();

// In the supervised command's own process: the command heard of an interruption. From now on its
// standard error goes to the relay (held back), and the supervisor starts its bound as if the
// signal had come to it (also one that reached the command alone). Async-signal-safe; elsewhere
// (a process forked from the command included) it does nothing.
void tell_interrupted();

// In the supervised command's own process, once interrupted: `print` writes the command's
// "Aborted." to the program's standard error itself (as the command line's framework prints it:
// in colour at a terminal), and the supervisor does not write its own. Elsewhere it just calls
// `print`.
void print_abort_message(const std::function<void()>& print);

// For its lifetime, in the supervised command's own process: the processes that the command starts
// meanwhile without a standard error of their own (the pool library's fork server and resource
// tracker) write theirs through the relay: what they write after an interruption is held back
// with the rest. Elsewhere it does nothing.
class ChildrenWriteThroughRelay {
  public:
    ChildrenWriteThroughRelay();
    ~ChildrenWriteThroughRelay();
    ChildrenWriteThroughRelay(const ChildrenWriteThroughRelay&) = delete;
    ChildrenWriteThroughRelay& operator=(const ChildrenWriteThroughRelay&) = delete;

  private:
    bool active_ = false;
};

// The standard error to give a process that the command starts (`stderr=` of subprocess): in the
// supervised command, the relay's descriptor; elsewhere None (the child inherits the caller's).
py::object children_stderr();

// In a process forked from the supervised command (the usage event's): its standard error goes
// through the relay, as that of every process the command starts. Elsewhere it does nothing.
void forked_child_writes_through_relay();

// For its lifetime, in the supervised command: `path`, a file or folder that the command makes
// outside its private folder and removes itself when its work is done (a temporary macro in the
// project, a result file in the target directory, the pool library's folder), is removed by the
// supervisor should it have to kill the command first. Elsewhere it does nothing.
class RemovedIfKilled {
  public:
    explicit RemovedIfKilled(const std::string& path);
    ~RemovedIfKilled();
    RemovedIfKilled(const RemovedIfKilled&) = delete;
    RemovedIfKilled& operator=(const RemovedIfKilled&) = delete;

  private:
    std::string path_;
};

}  // namespace pyx
