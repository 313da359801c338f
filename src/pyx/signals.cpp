// Signals in a command's life: interruptions and deadlines (see signals.hpp).
#include "pyx/signals.hpp"

#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace pyx {

const int TERMINATING_SIGNALS[2] = {SIGTERM, SIGHUP};

namespace {

// Puts back the handlers that a scope replaced. A destructor must not throw: an error while
// putting a handler back is reported as unraisable and the rest are still put back.
void restore_handlers(py::handle signal, std::vector<std::pair<int, py::object>>& saved) {
    if (saved.empty()) return;
    py::error_scope pending;
    for (auto& [sig, previous] : saved) {
        if (PyObject* done = PyObject_CallMethod(signal.ptr(), "signal", "iO", sig, previous.ptr()))
            Py_DECREF(done);
        else
            PyErr_WriteUnraisable(signal.ptr());
    }
    saved.clear();
}

timeval to_timeval(double seconds) {
    timeval tv{};
    if (seconds <= 0) return tv;
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - std::floor(seconds)) * 1e6);
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    return tv;
}

double to_seconds(const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

}  // namespace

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
    restore_handlers(signal_, saved_);
}

SingleInterruption::SingleInterruption() : state_(std::make_shared<State>()) {
    if (!on_main_thread()) return;
    signal_ = imp("signal");
    py::object interrupting = signal_.attr("default_int_handler");
    std::shared_ptr<State> state = state_;
    py::cpp_function handler(
        [state](py::object, py::object) {
            if (state->interrupted) {
                ++state->held_back;
                return;
            }
            state->interrupted = true;
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw py::error_already_set();
        },
        py::arg("signum"), py::arg("frame"));
    for (int sig : {SIGINT, TERMINATING_SIGNALS[0], TERMINATING_SIGNALS[1]}) {
        py::object previous = signal_.attr("getsignal")(sig);
        if (!previous.is(interrupting)) continue;
        signal_.attr("signal")(sig, handler);
        saved_.emplace_back(sig, previous);
    }
}

SingleInterruption::~SingleInterruption() {
    restore_handlers(signal_, saved_);
}

py::object with_deadline(double seconds, const std::function<py::object()>& body,
                         const std::function<void()>& expired) {
    if (!(seconds > 0) || !on_main_thread()) return body();
    py::object signal = imp("signal");
    // The stop is an exception class of this deadline alone, outside Exception, so no library's
    // handler of ordinary errors takes it for one of its own (nor retries after it).
    py::object stop = attr("builtins", "type")(
        "DeadlinePassed", py::make_tuple(py::handle(PyExc_BaseException)),
        py::dict("__module__"_a = "pyx", "__doc__"_a = "A deadline of the command passed."));
    auto active = std::make_shared<bool>(true);
    py::cpp_function handler(
        [active, stop](py::object, py::object) {
            if (!*active) return;
            PyErr_SetNone(stop.ptr());
            throw py::error_already_set();
        },
        py::arg("signum"), py::arg("frame"));
    py::object previous = signal.attr("getsignal")(SIGALRM);
    if (previous.is_none()) previous = signal.attr("SIG_DFL");
    signal.attr("signal")(SIGALRM, handler);

    // Every second after the deadline the stop comes again, should something swallow it.
    itimerval timer{}, outer{};
    timer.it_value = to_timeval(seconds);
    timer.it_interval = to_timeval(1.0);
    const auto started = std::chrono::steady_clock::now();
    setitimer(ITIMER_REAL, &timer, &outer);
    auto restore = [&]() {
        *active = false;
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        // Signals already on their way are handled here: a stop meets the inactive handler (not
        // the outer one), an interruption raises as it would have a moment later.
        const bool raised = PyErr_CheckSignals() < 0;
        std::unique_ptr<py::error_already_set> pending;
        if (raised) pending = std::make_unique<py::error_already_set>();
        signal.attr("signal")(SIGALRM, previous);
        if (outer.it_value.tv_sec != 0 || outer.it_value.tv_usec != 0) {
            std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
            itimerval again = outer;
            again.it_value =
                to_timeval(std::max(to_seconds(outer.it_value) - spent.count(), 0.001));
            setitimer(ITIMER_REAL, &again, nullptr);
        }
        if (pending) throw *pending;
    };
    try {
        return finally(body, restore);
    } catch (py::error_already_set& e) {
        if (!e.matches(stop)) throw;
    }
    expired();
    raise(PyExc_TimeoutError, "The deadline of " + std::to_string(seconds) + " seconds passed");
}

}  // namespace pyx
