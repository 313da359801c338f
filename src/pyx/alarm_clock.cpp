// The alarm clock (see alarm_clock.hpp) and the deadlines that it serves (with_deadline).
#include "pyx/alarm_clock.hpp"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "pyx/signals.hpp"
#include "pyx/supervisor.hpp"

#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

namespace pyx::clock {

namespace {

// An entry this close to its time counts as due: the timer may fire a little early.
constexpr double DUE_SLACK = 0.001;

struct Clock {
    std::vector<Alarm*> alarms;  // in the order they were added
    bool on = false;             // the signal's handler is the clock's
    int signal = 0;              // its real-time signal, chosen when it first went on
    py::object handler;
    timer_t timer{};
    pid_t timer_process = 0;  // the process that made `timer` (a forked child has none)
};

// The process's one clock. Never destroyed: it holds Python objects, which must not be released
// after the interpreter has gone.
Clock& the_clock() {
    static Clock* c = new Clock();
    return *c;
}

timespec to_timespec(double seconds) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
    return ts;
}

// The highest real-time signal that nothing in the process uses: its action the default one, and
// not blocked on this (the main) thread.
int free_signal() {
    py::object signal = actions::signal_module();
    py::object getsignal = signal.attr("getsignal"), default_action = signal.attr("SIG_DFL");
    sigset_t blocked;
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    for (int sig = SIGRTMAX; sig >= SIGRTMIN; --sig)
        if (!sigismember(&blocked, sig) && getsignal(sig).is(default_action)) return sig;
    raise(PyExc_RuntimeError, "No real-time signal is free for the deadlines' timer");
}

// Sets the timer for the earliest entry (or disarms it), in absolute time: a time that passed
// while the process was stopped fires as soon as it continues.
void arm(Clock& c) {
    if (c.timer_process != ::getpid()) {
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = c.signal;
        // The clock's entries are made on the main thread, which is the one they interrupt.
        event.sigev_notify_thread_id = static_cast<pid_t>(::syscall(SYS_gettid));
        if (::timer_create(CLOCK_MONOTONIC, &event, &c.timer) != 0)
            raise(PyExc_OSError, "The deadlines' timer could not be made");
        c.timer_process = ::getpid();
    }
    double next = NEVER;
    for (const Alarm* a : c.alarms) next = std::min(next, a->due);
    itimerspec when{};  // all zero: disarmed
    if (next != NEVER) when.it_value = to_timespec(std::max(next, DUE_SLACK));
    ::timer_settime(c.timer, TIMER_ABSTIME, &when, nullptr);
}

void on_alarm(int, py::object) {
    Clock& c = the_clock();
    if (!c.on) return;  // late, from a clock that has gone off
    const double t = now();
    for (Alarm* a : c.alarms) {
        if (a->due > t + DUE_SLACK) continue;
        // The first entry whose time has come; it comes again should something swallow it.
        a->due = t + a->repeat;
        arm(c);
        PyErr_SetNone(a->exception.ptr());
        throw py::error_already_set();
    }
    arm(c);
}

actions::Raised turn_on(Clock& c) {
    py::object signal = actions::signal_module();
    // Chosen once; again should the program have taken it meanwhile.
    if (!c.signal || !signal.attr("getsignal")(c.signal).is(signal.attr("SIG_DFL"))) {
        c.signal = free_signal();
        actions::hold_while_setting(c.signal);
    }
    if (!c.handler) c.handler = py::cpp_function(&on_alarm, py::arg("signum"), py::arg("frame"));
    actions::Raised raised = actions::set_actions({{c.signal, c.handler}});
    c.on = true;
    arm(c);
    return raised;
}

actions::Raised turn_off(Clock& c) {
    py::object default_action = actions::signal_module().attr("SIG_DFL");
    sigset_t own, before;
    sigemptyset(&own);
    sigaddset(&own, c.signal);
    pthread_sigmask(SIG_BLOCK, &own, &before);
    if (c.timer_process == ::getpid()) {
        itimerspec off{};
        ::timer_settime(c.timer, 0, &off, nullptr);
    }
    // A signal of the timer still on its way is taken back, before the default action (the end of
    // the process) is its action again.
    const timespec at_once{};
    while (::sigtimedwait(&own, nullptr, &at_once) > 0) {
    }
    c.on = false;
    actions::Raised raised = actions::set_actions({{c.signal, default_action}});
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return raised;
}

}  // namespace

double now() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

actions::Raised update() {
    Clock& c = the_clock();
    bool armed = false;
    for (const Alarm* a : c.alarms) armed = armed || a->due != NEVER;
    if (!c.on && armed) return turn_on(c);
    if (c.on && c.alarms.empty()) return turn_off(c);
    if (c.on) arm(c);
    return {};
}

void add(Alarm* alarm) {
    Clock& c = the_clock();
    c.alarms.push_back(alarm);
    actions::Raised raised;
    try {
        raised = update();
    } catch (py::error_already_set&) {
        actions::raise_soon(remove(alarm));
        throw;
    }
    if (raised) {
        actions::raise_soon(remove(alarm));
        actions::raise_now(std::move(raised));
    }
}

actions::Raised remove(Alarm* alarm) {
    Clock& c = the_clock();
    c.alarms.erase(std::remove(c.alarms.begin(), c.alarms.end(), alarm), c.alarms.end());
    return update();
}

}  // namespace pyx::clock

namespace pyx {

py::object with_deadline(double seconds, const std::function<py::object()>& body,
                         const std::function<void()>& expired) {
    if (!(seconds > 0) || !on_main_thread()) return body();
    // A request of the clean-up: the supervisor waits for it as long as it may take.
    if (interrupted()) ask_for_time(seconds + 1.0);
    // The stop is an exception class of this deadline alone, outside Exception, so no library's
    // handler of ordinary errors takes it for one of its own (nor retries after it), and an outer
    // deadline's stop passes through an inner one.
    py::object stop = attr("builtins", "type")(
        "DeadlinePassed", py::make_tuple(py::handle(PyExc_BaseException)),
        py::dict("__module__"_a = "pyx", "__doc__"_a = "A deadline of the command passed."));
    {
        clock::Alarm alarm;
        alarm.due = clock::now() + seconds;
        alarm.exception = stop;
        // The deadline starts here...
        clock::add(&alarm);
        try {
            // ... and ends here, however the body ends; an interruption that came as it ended is
            // raised in place of what the body returned or raised.
            return finally(body, [&] { actions::raise_now(clock::remove(&alarm)); });
        } catch (py::error_already_set& e) {
            if (!e.matches(stop)) throw;
        }
    }
    expired();
    raise(PyExc_TimeoutError, "The deadline of " + std::to_string(seconds) + " seconds passed");
}

}  // namespace pyx
