// Setting signals' actions with the owner's signals held, and raising what a handler raised
// meanwhile where it can reach the program (see signal_actions.hpp).
#include "pyx/signal_actions.hpp"

#include <unistd.h>

#include <atomic>

#include "pyx/signals.hpp"

namespace pyx::actions {

namespace {

// Signals added as interruptions besides INTERRUPTING (read from any thread).
std::atomic<bool> g_added[256];
// The alarm clock's signal, held while actions are set (0: none yet).
std::atomic<int> g_clock_signal{0};

// What a handler raised where nothing may raise, until the main thread raises it.
Raised& pending() {
    static Raised* raised = new Raised();  // never destroyed: it may hold a Python object
    return *raised;
}

// Run by the interpreter on the main thread at its next step of Python code.
int raise_pending(void*) {
    Raised& raised = pending();
    if (!raised) return 0;
    py::error_already_set error = std::move(*raised);
    raised.reset();
    error.restore();
    return -1;
}

sigset_t held_signals() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : INTERRUPTING) sigaddset(&held, sig);
    if (int clock = g_clock_signal.load()) sigaddset(&held, clock);
    return held;
}

}  // namespace

bool is_interrupting(int sig) {
    for (int s : INTERRUPTING)
        if (s == sig) return true;
    return sig > 0 && sig < 256 && g_added[sig];
}

py::object signal_module() {
    return imp("signal");
}

void hold_while_setting(int sig) {
    g_clock_signal = sig;
}

Raised set_actions(const std::vector<std::pair<int, py::object>>& actions) {
    // An error the caller is on its way out with stays as it is.
    py::error_scope on_its_way;
    py::object signal = signal_module();
    const sigset_t held = held_signals();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &held, &before);
    Raised raised;
    for (const auto& [sig, action] : actions) {
        // signal.signal first runs the handlers of the signals that came before, and sets nothing
        // when one of them raises: it is asked again. Each time consumes a signal that came, and
        // none comes while they are held, so it is soon set, unless it fails for a reason of its
        // own (an error of the kinds it raises itself).
        for (int attempt = 0; attempt <= NSIG; ++attempt) {
            if (PyObject* done =
                    PyObject_CallMethod(signal.ptr(), "signal", "iO", sig, action.ptr())) {
                Py_DECREF(done);
                break;
            }
            py::error_already_set error;
            const bool its_own = error.matches(PyExc_ValueError) ||
                                 error.matches(PyExc_TypeError) || error.matches(PyExc_OSError);
            if (raised)
                error.discard_as_unraisable("setting a signal's action");
            else
                raised = std::move(error);
            if (its_own) break;
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return raised;
}

void raise_now(Raised raised) {
    if (raised) throw py::error_already_set(std::move(*raised));
}

void raise_soon(Raised raised) {
    if (!raised) return;
    Raised& waiting = pending();
    if (waiting) {
        // One is on its way already: the program gets that one.
        raised->discard_as_unraisable("a signal's handler, while signal actions were set");
        return;
    }
    waiting = std::move(raised);
    if (Py_AddPendingCall(&raise_pending, nullptr) != 0) {
        waiting->discard_as_unraisable("a signal's handler, while signal actions were set");
        waiting.reset();
    }
}

void act_as(py::handle action, int sig, py::handle frame) {
    py::object signal = signal_module();
    if (action.is(signal.attr("SIG_IGN"))) return;
    if (action.is(signal.attr("SIG_DFL"))) {
        // The process ends by the signal, whatever a handler run meanwhile raised.
        (void)set_actions({{sig, action.cast<py::object>()}});
        ::kill(::getpid(), sig);
        return;
    }
    action(sig, frame);
}

}  // namespace pyx::actions

namespace pyx {

void add_interrupting_signal(int sig) {
    if (sig > 0 && sig < 256) actions::g_added[sig] = true;
}

}  // namespace pyx
