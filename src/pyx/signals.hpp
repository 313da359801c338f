// How a command meets the signals that end it: SIGTERM and SIGHUP interrupt it as Ctrl-C does.
#pragma once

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

}  // namespace pyx
