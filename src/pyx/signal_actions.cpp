// Setting signals' actions with the owner's signals held, and raising what a handler raised
// meanwhile where it can reach the program (see signal_actions.hpp).
#include "pyx/signal_actions.hpp"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "pyx/signals.hpp"
#include "pyx/supervisor.hpp"

namespace pyx::actions {

namespace {

// Signals added as interruptions besides INTERRUPTING (read from any thread).
std::atomic<bool> g_added[256];
// The alarm clock's signal, held while actions are set (0: none yet).
std::atomic<int> g_clock_signal{0};

// For each interrupting signal: the C-level handler that Python set (its own, which notes the
// signal for the main thread), and whether the signal interrupts the running command.
std::atomic<void (*)(int)> g_pythons_handler[NSIG];
std::atomic<bool> g_interrupts_command[NSIG];

// The nudges: a timer for each interrupting signal that sends it again to the main thread, ten
// times a second from the moment the signal interrupted the command until the owner's handler has
// run (stop_nudging). A signal that reaches the main thread just before the call it waits in
// starts waiting (a wait the kernel restarts after a stop, which a signal handled in that
// moment does not end) is noted by Python's handler, but the wait goes on, and so would the
// command: the next nudge ends the wait, and Python then runs the handler. A nudge only wakes the
// main thread; it is no signal of its own.
constexpr int NUDGE_MARK = 0x6e756467;
constexpr long NUDGE_NANOSECONDS = 100'000'000;
timer_t g_nudges[NSIG];
std::atomic<pid_t> g_nudges_process{0};  // the process whose main thread the timers nudge

bool is_nudge(const siginfo_t* info) {
    return info && info->si_code == SI_TIMER && info->si_value.sival_int == NUDGE_MARK;
}

void set_nudge(int sig, long nanoseconds) {
    if (g_nudges_process.load() != ::getpid()) return;
    struct itimerspec when {};
    when.it_value.tv_nsec = when.it_interval.tv_nsec = nanoseconds;
    (void)::timer_settime(g_nudges[sig], 0, &when, nullptr);
}

// Makes the nudge timers of this process (on its main thread, the one they nudge).
void make_nudges() {
    const pid_t pid = ::getpid();
    if (g_nudges_process.load() == pid) return;
    for (int sig : INTERRUPTING) {
        struct sigevent event {};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = sig;
        event.sigev_value.sival_int = NUDGE_MARK;
        event._sigev_un._tid = pid;
        if (::timer_create(CLOCK_MONOTONIC, &event, &g_nudges[sig]) != 0) return;
    }
    g_nudges_process = pid;
}

// In front of Python's handler of an interrupting signal (async-signal-safe). On a thread other
// than the main one it sends the signal on to the main thread (the one whose thread id is the
// process id: the thread Python runs its handlers on, also in a forked child), where it comes
// back here; held there (blocked) for a moment, it waits for that moment's end.
void front_handler(int sig, siginfo_t* info, void*) {
    const int saved_errno = errno;
    // A nudge's delivery has done its work: the wait it reached returns.
    if (is_nudge(info)) return;
    const bool interrupts = g_interrupts_command[sig].load();
    if (interrupts) tell_interrupted();
    const pid_t pid = ::getpid();
    if (static_cast<pid_t>(::syscall(SYS_gettid)) != pid) {
        (void)::syscall(SYS_tgkill, pid, pid, sig);
    } else if (void (*pythons)(int) = g_pythons_handler[sig].load()) {
        pythons(sig);
        if (interrupts) set_nudge(sig, NUDGE_NANOSECONDS);
    }
    errno = saved_errno;
}

// Puts the front handler before the C-level handler of `sig` when that is Python's (a handler that
// Python set just now); a default or ignoring action, and a handler already in front, stay.
void put_in_front(int sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO)) return;
    if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) return;
    make_nudges();
    g_pythons_handler[sig] = current.sa_handler;
    struct sigaction front = current;
    front.sa_sigaction = &front_handler;
    front.sa_flags = current.sa_flags | SA_SIGINFO;
    (void)::sigaction(sig, &front, nullptr);
}

bool interrupting_by_name(int sig) {
    for (int s : INTERRUPTING)
        if (s == sig) return true;
    return false;
}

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
    return interrupting_by_name(sig) || (sig > 0 && sig < 256 && g_added[sig]);
}

void set_interrupts_command(int sig, bool interrupts) {
    if (sig > 0 && sig < NSIG) g_interrupts_command[sig] = interrupts;
}

void stop_nudging() {
    for (int sig : INTERRUPTING) set_nudge(sig, 0);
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
                if (interrupting_by_name(sig)) put_in_front(sig);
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
