// The one owner of the process's signals (see signals.hpp): one handler for SIGINT, SIGTERM, SIGHUP
// and SIGQUIT, one for SIGALRM (the alarm clock of deadlines and steps' graces), and the watcher
// that cancels a call blocking the main thread.
#include "pyx/signals.hpp"
#include "pyx/supervisor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace pyx {

namespace {

// ---- time -------------------------------------------------------------------------------------

constexpr double NEVER = std::numeric_limits<double>::infinity();
// An alarm this close to its time counts as due: the timer may fire a little early.
constexpr double DUE_SLACK = 0.001;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

timeval to_timeval(double seconds) {
    timeval tv{};
    if (!(seconds > 0)) return tv;
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - std::floor(seconds)) * 1e6);
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    return tv;
}

double to_seconds(const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// ---- the owner's state ------------------------------------------------------------------------

// Extension modules whose initialisation does not survive an exception raised by a signal handler
// while it imports what it needs (orjson's crashes the process): imported as a command starts, with
// an interruption raised once they are in.
constexpr const char* FRAGILE_IMPORTS[] = {"orjson"};

// The signals whose handler is the owner's while any scope needs it.
constexpr int OWNED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// One timed entry of the alarm clock: a deadline, or a step that an interruption reached.
struct Alarm {
    double due = NEVER;    // when `exception` is raised (NEVER: not armed)
    double repeat = 1.0;   // and again this many seconds later, until the entry is removed
    py::object exception;  // the class raised
    bool step = false;     // a BoundedStep (armed by the first interruption)
    long child_group = 0;  // (steps) the process group that hears of the interruption
    bool told = false;     // (steps) the group was sent the interruption
};

struct Owner {
    // The owned signals' handlers are the owner's while `holders` > 0.
    int holders = 0;
    std::vector<std::pair<int, py::object>> previous;  // each owned signal's action before
    py::object handler;                                // the owner's handler of those signals
    // Commands and their interruption.
    int commands = 0;
    bool holding = false;  // an interrupted command ended: signals are held back still
    bool interrupted = false;
    int held = 0;
    int deferring = 0;      // the first interruption is raised once the fragile steps are over
    bool deferred = false;  // it came during one
    // Deadlines and steps, outermost first; clean-ups before the end by a terminating signal.
    std::vector<Alarm*> alarms;
    std::vector<std::function<void()>*> clean_ups;
    // The alarm clock: SIGALRM's handler is the owner's while it is on.
    bool clock_on = false;
    py::object alarm_previous;  // SIGALRM's action before
    py::object alarm_handler;
    double foreign_due = NEVER;  // the program's own timer, found when the clock went on
    double foreign_interval = 0;
    py::object grace_expired;  // the class raised when a step's grace has passed
};

// The process's one owner. Never destroyed: it holds Python objects, which must not be released
// after the interpreter has gone.
Owner& owner() {
    static Owner* o = new Owner();
    return *o;
}

// Read by the watcher thread: whether the running command was interrupted.
std::atomic<bool> g_interrupted{false};

// Signals added as interruptions besides SIGINT, SIGTERM and SIGHUP (read by the watcher thread).
std::atomic<bool> g_added[256];

bool is_interrupting(unsigned char sig) {
    return sig == SIGINT || sig == SIGTERM || sig == SIGHUP || g_added[sig];
}

// The byte that tells the watcher to end: no signal has the number 0.
constexpr unsigned char STOP = 0;

py::object signal_module() {
    return imp("signal");
}

// Sets `sig`'s action in a destructor's way: an error is reported as unraisable, never thrown.
void set_action_quietly(int sig, py::handle action) {
    py::error_scope pending;
    py::handle signal = signal_module();
    if (PyObject* done = PyObject_CallMethod(signal.ptr(), "signal", "iO", sig, action.ptr()))
        Py_DECREF(done);
    else
        PyErr_WriteUnraisable(signal.ptr());
}

// Sends `sig` to a process group; one that is gone already is no error.
void signal_group(long pgid, int sig) {
    if (pgid > 0) (void)::killpg(static_cast<pid_t>(pgid), sig);
}

py::object previous_action(const Owner& o, int sig) {
    for (const auto& [s, action] : o.previous)
        if (s == sig) return action;
    return signal_module().attr("SIG_DFL");
}

// Does what `action` (a signal's action before the owner's) would have done with `sig`: nothing
// when ignored, its handler when there is one, and the end of the process by the signal when it
// is the default.
void act_as(py::handle action, int sig, py::handle frame) {
    py::object signal = signal_module();
    if (action.is(signal.attr("SIG_IGN"))) return;
    if (action.is(signal.attr("SIG_DFL"))) {
        signal.attr("signal")(sig, action);
        ::kill(::getpid(), sig);
        return;
    }
    action(sig, frame);
}

// ---- the alarm clock --------------------------------------------------------------------------

void rearm(const Owner& o) {
    double next = o.foreign_due;
    for (const Alarm* a : o.alarms) next = std::min(next, a->due);
    itimerval timer{};
    if (next != NEVER) timer.it_value = to_timeval(std::max(next - now(), DUE_SLACK));
    setitimer(ITIMER_REAL, &timer, nullptr);
}

void on_alarm(int sig, py::object frame) {
    Owner& o = owner();
    if (!o.clock_on) return;  // a late alarm of a clock that is off
    const double t = now();
    if (o.foreign_due <= t + DUE_SLACK) {
        // The program's own timer: its handler gets it on time.
        if (o.foreign_interval > 0) {
            while (o.foreign_due <= t + DUE_SLACK) o.foreign_due += o.foreign_interval;
        } else {
            o.foreign_due = NEVER;
        }
        rearm(o);
        act_as(o.alarm_previous, sig, frame);
    }
    for (Alarm* a : o.alarms) {
        if (a->due > t + DUE_SLACK) continue;
        // The outermost entry whose time has come; it comes again should something swallow it.
        a->due = t + a->repeat;
        rearm(o);
        PyErr_SetNone(a->exception.ptr());
        throw py::error_already_set();
    }
    rearm(o);
}

// Turns the clock on while some entry is armed, off when no entry is left; then arms the timer
// for the earliest time.
void update_clock() {
    Owner& o = owner();
    bool armed = false;
    for (const Alarm* a : o.alarms) armed = armed || a->due != NEVER;
    if (!o.clock_on && armed) {
        py::object signal = signal_module();
        if (!o.alarm_handler)
            o.alarm_handler = py::cpp_function(&on_alarm, py::arg("signum"), py::arg("frame"));
        py::object previous = signal.attr("getsignal")(SIGALRM);
        o.alarm_previous = previous.is_none() ? signal.attr("SIG_DFL") : previous;
        itimerval current{};
        getitimer(ITIMER_REAL, &current);
        const double left = to_seconds(current.it_value);
        o.foreign_due = left > 0 ? now() + left : NEVER;
        o.foreign_interval = to_seconds(current.it_interval);
        signal.attr("signal")(SIGALRM, o.alarm_handler);
        o.clock_on = true;
    } else if (o.clock_on && o.alarms.empty()) {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        o.clock_on = false;
        set_action_quietly(SIGALRM, o.alarm_previous);
        o.alarm_previous = py::object();
        if (o.foreign_due != NEVER) {
            // The program's own timer goes on with the time it has left.
            itimerval again{};
            again.it_value = to_timeval(std::max(o.foreign_due - now(), DUE_SLACK));
            again.it_interval = to_timeval(o.foreign_interval);
            setitimer(ITIMER_REAL, &again, nullptr);
            o.foreign_due = NEVER;
        }
        return;
    }
    if (o.clock_on) rearm(o);
}

void add_alarm(Alarm* a) {
    owner().alarms.push_back(a);
    update_clock();
}

// Called by destructors: never throws.
void remove_alarm(Alarm* a) {
    Owner& o = owner();
    o.alarms.erase(std::remove(o.alarms.begin(), o.alarms.end(), a), o.alarms.end());
    py::error_scope pending;
    try {
        update_clock();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("putting the alarm clock back");
    }
}

// ---- interruptions ----------------------------------------------------------------------------

// The first interruption of a command: the running steps' groups hear of it and the steps get
// their grace.
void begin_interruption(Owner& o) {
    o.interrupted = true;
    g_interrupted = true;
    tell_interrupted();
    const double t = now();
    for (Alarm* a : o.alarms) {
        if (!a->step) continue;
        a->due = t + GRACE_SECONDS;
        if (a->child_group) {
            signal_group(a->child_group, SIGINT);
            a->told = true;
        }
    }
    update_clock();
}

void on_signal(int sig, py::object frame) {
    Owner& o = owner();
    py::object action = previous_action(o, sig);
    py::object signal = signal_module();
    const bool pythons_own =
        action.is(signal.attr("SIG_DFL")) || action.is(signal.attr("default_int_handler"));
    if ((o.commands > 0 || o.holding) && sig != SIGQUIT && pythons_own) {
        if (o.interrupted) {
            ++o.held;
            return;
        }
        begin_interruption(o);
        if (o.deferring > 0) {
            o.deferred = true;
            return;
        }
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
    // No command to interrupt: the running children hear of the signal, and it does what it did
    // before (the process ends by it after the clean-ups, where that was its action).
    for (Alarm* a : o.alarms)
        if (a->child_group && !o.interrupted) {
            signal_group(a->child_group, sig);
            a->told = true;
        }
    if ((sig == SIGTERM || sig == SIGHUP) && action.is(signal.attr("SIG_DFL")))
        for (auto* clean_up : std::vector<std::function<void()>*>(o.clean_ups)) (*clean_up)();
    act_as(action, sig, frame);
}

// The owned signals' handlers become the owner's (for the first holder), each previous action kept
// and acted on where the owner does not interrupt (a handler of the program's own runs after the
// children heard of the signal); an ignored signal stays ignored, and one whose handler was set
// outside Python (getsignal gives None) is left alone.
void take_signals() {
    Owner& o = owner();
    if (o.holders++ > 0) return;
    py::object signal = signal_module();
    if (!o.handler) o.handler = py::cpp_function(&on_signal, py::arg("signum"), py::arg("frame"));
    try {
        for (int sig : OWNED_SIGNALS) {
            py::object action = signal.attr("getsignal")(sig);
            if (action.is_none() || action.is(signal.attr("SIG_IGN"))) continue;
            signal.attr("signal")(sig, o.handler);
            o.previous.emplace_back(sig, action);
        }
    } catch (py::error_already_set&) {
        for (auto& [sig, action] : o.previous) set_action_quietly(sig, action);
        o.previous.clear();
        --o.holders;
        throw;
    }
}

// Called by destructors: never throws.
void give_back_signals() {
    Owner& o = owner();
    if (--o.holders > 0) return;
    for (auto& [sig, action] : o.previous) set_action_quietly(sig, action);
    o.previous.clear();
}

py::object grace_expired_class() {
    Owner& o = owner();
    if (!o.grace_expired)
        o.grace_expired = attr("builtins", "type")(
            "InterruptionGraceExpired", py::make_tuple(py::handle(PyExc_KeyboardInterrupt)),
            py::dict("__module__"_a = "pyx",
                     "__doc__"_a = "A step that an interruption reached did not return in time."));
    return o.grace_expired;
}

}  // namespace

bool on_main_thread() {
    py::object threading = imp("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

// ---- commands ---------------------------------------------------------------------------------

CommandSignals::CommandSignals() {
    if (!on_main_thread()) return;
    Owner& o = owner();
    if (o.commands == 0) {
        // A new command: an earlier one's interruption is over.
        if (o.holding) {
            o.holding = false;
            give_back_signals();
        }
        o.interrupted = false;
        g_interrupted = false;
        o.held = 0;
    }
    take_signals();
    ++o.commands;
    active_ = true;
}

void CommandSignals::import_fragile_modules() {
    if (!active_) return;
    with_interruption_deferred([] {
        for (const char* name : FRAGILE_IMPORTS) imp(name);
        return py::none();
    });
}

py::object with_interruption_deferred(const std::function<py::object()>& body) {
    Owner& o = owner();
    ++o.deferring;
    // Whether the interruption is raised now: the outermost deferral raises what came during it.
    auto pending = [&o] { return --o.deferring == 0 && std::exchange(o.deferred, false); };
    auto interrupt = [] {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    };
    py::object result;
    try {
        result = body();
    } catch (...) {
        // An error of the body's own, or the interruption's doing (it reached a child the body
        // waited for): the interruption is what ends the command.
        if (pending()) interrupt();
        throw;
    }
    if (pending()) interrupt();
    return result;
}

CommandSignals::~CommandSignals() {
    if (!active_) return;
    Owner& o = owner();
    if (--o.commands == 0 && o.interrupted && !o.holding) {
        // The process is on its way out: later signals stay held back, so its last clean-ups (the
        // pool library's, at exit) are not cut short either.
        o.holding = true;
        return;
    }
    give_back_signals();
    if (o.commands == 0 && supervised()) {
        // The command is over and the process on its way out: an interruption that comes now is
        // the supervisor's to answer, and the result stands.
        for (int sig : OWNED_SIGNALS) set_action_quietly(sig, signal_module().attr("SIG_IGN"));
    }
}

bool interrupted() {
    return owner().interrupted;
}

int held_back() {
    return owner().held;
}

// ---- steps ------------------------------------------------------------------------------------

struct BoundedStep::Entry {
    Alarm alarm;
};

BoundedStep::BoundedStep(long child_group) {
    if (!on_main_thread()) return;
    auto entry = std::make_unique<Entry>();
    entry->alarm.step = true;
    entry->alarm.repeat = 0.5;
    entry->alarm.exception = grace_expired_class();
    entry->alarm.child_group = child_group;
    take_signals();
    entry_ = std::move(entry);
    // A step that starts after the interruption is one of the clean-ups: it runs to its end, within
    // the time the supervisor gives it.
    if (owner().interrupted) ask_for_time(CLEAN_UP_STEP_SECONDS);
    owner().alarms.push_back(&entry_->alarm);
}

BoundedStep::~BoundedStep() {
    if (!entry_) return;
    remove_alarm(&entry_->alarm);
    give_back_signals();
}

bool BoundedStep::told() const {
    return entry_ && entry_->alarm.told;
}

CleanUpOnTermination::CleanUpOnTermination(std::function<void()> clean_up) {
    if (!on_main_thread()) return;
    take_signals();
    clean_up_ = std::make_unique<std::function<void()>>(std::move(clean_up));
    owner().clean_ups.push_back(clean_up_.get());
}

CleanUpOnTermination::~CleanUpOnTermination() {
    if (!clean_up_) return;
    auto& list = owner().clean_ups;
    list.erase(std::remove(list.begin(), list.end(), clean_up_.get()), list.end());
    give_back_signals();
}

// ---- deadlines --------------------------------------------------------------------------------

py::object with_deadline(double seconds, const std::function<py::object()>& body,
                         const std::function<void()>& expired) {
    if (!(seconds > 0) || !on_main_thread()) return body();
    // A request of the clean-up: the supervisor waits for it as long as it may take.
    if (owner().interrupted) ask_for_time(seconds + 1.0);
    // The stop is an exception class of this deadline alone, outside Exception, so no library's
    // handler of ordinary errors takes it for one of its own (nor retries after it), and an outer
    // deadline's stop passes through an inner one.
    py::object stop = attr("builtins", "type")(
        "DeadlinePassed", py::make_tuple(py::handle(PyExc_BaseException)),
        py::dict("__module__"_a = "pyx", "__doc__"_a = "A deadline of the command passed."));
    {
        Alarm alarm;
        alarm.due = now() + seconds;
        alarm.exception = stop;
        add_alarm(&alarm);
        try {
            return finally(body, [&] { remove_alarm(&alarm); });
        } catch (py::error_already_set& e) {
            if (!e.matches(stop)) throw;
        }
    }
    expired();
    raise(PyExc_TimeoutError, "The deadline of " + std::to_string(seconds) + " seconds passed");
}

// ---- the cancel of a blocking call ------------------------------------------------------------

void add_interrupting_signal(int sig) {
    if (sig > 0 && sig < 256) g_added[sig] = true;
}

CancelOnInterruption::CancelOnInterruption(void (*cancel)()) {
    if (!on_main_thread()) return;
    // Once a command is interrupted, later signals are held back: a call that starts then belongs
    // to the clean-up, and nothing cancels it.
    held_from_start_ = g_interrupted;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) pyx::raise(PyExc_OSError, "no pipe for the signal watcher");
    // Python's signal handler writes without waiting; the watcher reads waiting.
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    auto close_both = [&] {
        ::close(fds[0]);
        ::close(fds[1]);
    };
    try {
        previous_fd_ = imp("signal")
                           .attr("set_wakeup_fd")(fds[1], "warn_on_full_buffer"_a = false)
                           .cast<int>();
    } catch (py::error_already_set&) {
        close_both();
        throw;
    }
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    // The one thread of its own that the package starts: a signal cannot reach Python code while
    // the main thread waits in a library, so another thread must ask the library to stop.
    watcher_ = std::thread([this, cancel] { watch(cancel); });
}

void CancelOnInterruption::watch(void (*cancel)()) {
    unsigned char bytes[64];
    while (true) {
        ssize_t n = ::read(read_fd_, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bool stop = false, interrupting = false;
        for (ssize_t i = 0; i < n; ++i) {
            if (bytes[i] == STOP)
                stop = true;
            else if (is_interrupting(bytes[i]))
                interrupting = true;
        }
        // Whoever listened before hears of the signals too.
        if (previous_fd_ >= 0)
            for (ssize_t i = 0; i < n; ++i)
                if (bytes[i] != STOP) (void)!::write(previous_fd_, &bytes[i], 1);
        // Only the first interruption cancels: the later ones are held back.
        const bool first = interrupting && !held_from_start_ && !interrupted_;
        if (interrupting && !held_from_start_) interrupted_ = true;
        if (stop) return;  // the call has returned: nothing left to cancel
        if (!first) continue;
        py::gil_scoped_acquire gil;
        try {
            cancel();
        } catch (py::error_already_set& e) {
            // No KeyboardInterrupt or SystemExit arises off the main thread: this is the cancel's
            // own failure, and the interruption goes on without it.
            e.discard_as_unraisable("cancelling the running query");
        } catch (const std::exception&) {
        }
    }
}

bool CancelOnInterruption::stop() {
    if (!watcher_.joinable()) return interrupted_;
    {
        // Called by the destructor too, which must not throw: an error on its way out stays
        // pending as it is.
        py::error_scope pending;
        try {
            imp("signal").attr("set_wakeup_fd")(previous_fd_);
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("restoring the signal wakeup descriptor");
        }
    }
    // The watcher reads in order: once it has read this byte, it has read every signal before.
    const unsigned char stop = STOP;
    (void)!::write(write_fd_, &stop, 1);
    {
        py::gil_scoped_release nogil;  // the watcher may be waiting for the GIL to cancel
        watcher_.join();
    }
    ::close(read_fd_);
    ::close(write_fd_);
    return interrupted_;
}

void CancelOnInterruption::finish() {
    if (stop()) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
}

CancelOnInterruption::~CancelOnInterruption() {
    stop();
}

}  // namespace pyx
