// SIGTERM and SIGHUP as interruptions of a command (see signals.hpp).
#include "pyx/signals.hpp"

#include <signal.h>

namespace pyx {

const int TERMINATING_SIGNALS[2] = {SIGTERM, SIGHUP};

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
        if (PyObject* done = PyObject_CallMethod(signal_.ptr(), "signal", "iO", sig, previous.ptr()))
            Py_DECREF(done);
        else
            PyErr_WriteUnraisable(signal_.ptr());
    }
}

}  // namespace pyx
