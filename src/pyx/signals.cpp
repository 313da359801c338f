// The one owner of the process's signals (see signals.hpp): one handler for SIGINT, SIGTERM, SIGHUP
// and SIGQUIT, the commands and their interruption, the steps that an interruption gives a grace
// (timed by the alarm clock) and the clean-ups before the end by a terminating signal.
#include "pyx/signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "pyx/alarm_clock.hpp"
#include "pyx/signal_actions.hpp"
#include "pyx/supervisor.hpp"

namespace pyx {

namespace {

// Extension modules whose initialisation does not survive an exception raised by a signal handler
// while it imports what it needs (orjson's crashes the process): imported as a command starts, with
// an interruption raised once they are in.
constexpr const char* FRAGILE_IMPORTS[] = {"orjson"};

// A step that an interruption reached: its grace on the alarm clock (armed by the first
// interruption), and the process group that hears of the interruption.
struct Step {
    clock::Alarm grace;
    long child_group = 0;
    bool told = false;  // the group was sent the interruption
};

struct Owner {
    // The interrupting signals' handlers are the owner's while `holders` > 0.
    int holders = 0;
    std::vector<std::pair<int, py::object>> previous;  // each taken signal's action before
    py::object handler;                                // the owner's handler of those signals
    // Commands and their interruption.
    int commands = 0;
    bool holding = false;  // an interrupted command ended: signals are held back still
    bool interrupted = false;
    int held = 0;
    int deferring = 0;      // the first interruption is raised once the fragile steps are over
    bool deferred = false;  // it came during one
    // The KeyboardInterrupt that the interruption was last raised as, which a library may swallow
    // (see signals.hpp). Each raise is a new generation; one that is gone before the command took
    // it was swallowed, and the command starts nothing new after it.
    long generation = 0;
    bool taken = false;      // the command has taken the interruption (interruption_taken)
    bool swallowed = false;  // the last one raised is gone, and the command did not take it
    py::object watch;        // the class of the object that tells when a raised one is gone
    // Running steps, outermost first; clean-ups before the end by a terminating signal.
    std::vector<Step*> steps;
    std::vector<std::function<void()>*> clean_ups;
    py::object grace_expired;  // the class raised when a step's grace has passed
    py::object deferral;       // interruption_deferral_class
};

// The process's one owner. Never destroyed: it holds Python objects, which must not be released
// after the interpreter has gone.
Owner& owner() {
    static Owner* o = new Owner();
    return *o;
}

// Sends `sig` to a process group; one that is gone already is no error.
void signal_group(long pgid, int sig) {
    if (pgid > 0) (void)::killpg(static_cast<pid_t>(pgid), sig);
}

py::object previous_action(const Owner& o, int sig) {
    for (const auto& [s, action] : o.previous)
        if (s == sig) return action;
    return actions::signal_module().attr("SIG_DFL");
}

// Whether `action`, a signal's action before the owner's, is Python's own: the default action, or
// KeyboardInterrupt for SIGINT.
bool is_pythons_own(py::handle action) {
    py::object signal = actions::signal_module();
    return action.is(signal.attr("SIG_DFL")) || action.is(signal.attr("default_int_handler"));
}

// Tells the front handler of signals which of them interrupt a command now: those the owner took
// from Python's own action, while a command runs or an interrupted one ends.
void mark_interrupting(const Owner& o) {
    const bool commanding = o.commands > 0 || o.holding;
    for (int sig : actions::INTERRUPTING) {
        bool interrupts = false;
        for (const auto& [taken, action] : o.previous)
            interrupts = interrupts || (commanding && taken == sig && is_pythons_own(action));
        actions::set_interrupts_command(sig, interrupts);
    }
}

// The first interruption of a command: the running steps' groups hear of it and the steps get
// their grace.
void begin_interruption(Owner& o) {
    o.interrupted = true;
    tell_interrupted();
    const double t = clock::now();
    for (Step* step : o.steps) {
        step->grace.due = t + GRACE_SECONDS;
        if (step->child_group) {
            signal_group(step->child_group, SIGINT);
            step->told = true;
        }
    }
    // What a handler raised as the clock went on comes after the interruption.
    actions::raise_soon(clock::update());
}

// A class of the signal owner's own (in the module "pyx", which nothing imports: none of them is
// pickled by reference) deriving from `base`, with `members`.
py::object owner_class(const char* name, py::handle base, py::dict members, const char* doc) {
    members["__module__"] = "pyx";
    members["__doc__"] = doc;
    return attr("builtins", "type")(name, py::make_tuple(base), members);
}

// A raised interruption is gone (its KeyboardInterrupt was freed) before the command took it: a
// library swallowed it. The command starts nothing new from now on (swallowed_interruption).
void interruption_gone(long generation, long pid) {
    Owner& o = owner();
    if (pid != long(::getpid()) || generation != o.generation || o.taken || o.commands == 0 ||
        !o.interrupted)
        return;
    o.swallowed = true;
}

// The class of the object kept in each raised KeyboardInterrupt that tells when it is gone. It
// pickles (and copies) as a plain number: a copy is not the interruption.
py::object watch_class() {
    Owner& o = owner();
    if (!o.watch) {
        py::cpp_function gone(
            [](py::object self) {
                interruption_gone(self.attr("generation").cast<long>(),
                                  self.attr("pid").cast<long>());
            },
            py::arg("self"));
        py::cpp_function reduce(
            [](py::object) { return py::make_tuple(attr("builtins", "int"), py::tuple()); },
            py::arg("self"));
        o.watch = owner_class("InterruptionWatch", attr("builtins", "object"),
                              py::dict("__del__"_a = method(gone), "__reduce__"_a = method(reduce)),
                              "Tells the command when its raised interruption is gone.");
    }
    return o.watch;
}

// Raises the command's interruption (KeyboardInterrupt), watched until the command takes it.
[[noreturn]] void raise_watched(Owner& o) {
    py::object interruption =
        py::reinterpret_steal<py::object>(PyObject_CallNoArgs(PyExc_KeyboardInterrupt));
    if (!interruption) throw py::error_already_set();
    py::object watch = watch_class()();
    watch.attr("generation") = ++o.generation;
    watch.attr("pid") = long(::getpid());  // a forked child's are not the command's
    o.swallowed = false;
    interruption.attr("__dict__")["_interruption_watch"] = watch;
    PyErr_SetObject(PyExc_KeyboardInterrupt, interruption.ptr());
    throw py::error_already_set();
}

// Whether the main thread is on its way out of something: a C++ exception in flight (its
// destructors run) or a Python one being handled (an except or finally block, a context
// manager's exit). A swallowed interruption raised there would cut a clean-up short.
bool unwinding() {
    if (std::uncaught_exceptions() > 0) return true;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_GetExcInfo(&type, &value, &traceback);
    const bool handling = value && value != Py_None;
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return handling;
}

// Whether the command goes on with its own work after a library swallowed its interruption (and
// is not on its way out of something else).
bool swallowed_interruption() {
    const Owner& o = owner();
    return o.interrupted && o.swallowed && o.commands > 0 && o.deferring == 0 && !unwinding();
}

void on_signal(int sig, py::object frame) {
    actions::stop_nudging();
    Owner& o = owner();
    py::object action = previous_action(o, sig);
    py::object signal = actions::signal_module();
    if ((o.commands > 0 || o.holding) && is_pythons_own(action)) {
        if (o.interrupted) {
            // A later one is held back, unless a library swallowed the first: then it is the
            // interruption that the command hears of.
            if (swallowed_interruption()) raise_watched(o);
            ++o.held;
            return;
        }
        await_running_cancel(sig);
        begin_interruption(o);
        if (o.deferring > 0) {
            o.deferred = true;
            return;
        }
        raise_watched(o);
    }
    // No command to interrupt: the running children hear of the signal, and it does what it did
    // before (the process ends by it after the clean-ups, where that was its action).
    for (Step* step : o.steps)
        if (step->child_group && !o.interrupted) {
            signal_group(step->child_group, sig);
            step->told = true;
        }
    if (!o.interrupted) await_running_cancel(sig);
    if (action.is(signal.attr("SIG_DFL")))
        for (auto* clean_up : std::vector<std::function<void()>*>(o.clean_ups)) (*clean_up)();
    actions::act_as(action, sig, frame);
}

// The interrupting signals' handlers become the owner's (for the first holder), each previous
// action kept and acted on where the owner does not interrupt (a handler of the program's own runs
// after the children heard of the signal); an ignored signal stays ignored, and one whose handler
// was set outside Python (getsignal gives None) is left alone. What a handler raised meanwhile (a
// signal that came before) is raised once they are back as they were.
void take_signals() {
    Owner& o = owner();
    if (o.holders++ > 0) return;
    py::object signal = actions::signal_module();
    if (!o.handler) o.handler = py::cpp_function(&on_signal, py::arg("signum"), py::arg("frame"));
    std::vector<std::pair<int, py::object>> owned;
    try {
        for (int sig : actions::INTERRUPTING) {
            py::object action = signal.attr("getsignal")(sig);
            if (action.is_none() || action.is(signal.attr("SIG_IGN"))) continue;
            o.previous.emplace_back(sig, action);
            owned.emplace_back(sig, o.handler);
        }
    } catch (py::error_already_set&) {
        o.previous.clear();
        --o.holders;
        throw;
    }
    mark_interrupting(o);
    actions::Raised raised = actions::set_actions(owned);
    if (!raised) return;
    actions::raise_soon(actions::set_actions(o.previous));
    o.previous.clear();
    mark_interrupting(o);
    --o.holders;
    actions::raise_now(std::move(raised));
}

// The signals' previous actions are theirs again (for the last holder), or all of them ignored in
// one step (no signal in between meets its default action). Returns what a handler raised
// meanwhile.
[[nodiscard]] actions::Raised give_back_signals(bool ignore_them = false) {
    Owner& o = owner();
    if (--o.holders > 0) return {};
    std::vector<std::pair<int, py::object>> given = o.previous;
    if (ignore_them) {
        given.clear();
        for (int sig : actions::INTERRUPTING)
            given.emplace_back(sig, actions::signal_module().attr("SIG_IGN"));
    }
    actions::Raised raised = actions::set_actions(given);
    o.previous.clear();
    mark_interrupting(o);
    return raised;
}

py::object grace_expired_class() {
    Owner& o = owner();
    if (!o.grace_expired)
        o.grace_expired =
            owner_class("InterruptionGraceExpired", PyExc_KeyboardInterrupt, py::dict(),
                        "A step that an interruption reached did not return in time.");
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
            mark_interrupting(o);
            actions::raise_now(give_back_signals());
        }
        o.interrupted = false;
        o.held = 0;
        o.taken = o.swallowed = false;
    }
    take_signals();
    ++o.commands;
    mark_interrupting(o);
    active_ = true;
    // An interruption that reached the command's process alone while it started comes now.
    release_held_signals();
}

void CommandSignals::import_fragile_modules() {
    if (!active_) return;
    with_interruption_deferred([] {
        for (const char* name : FRAGILE_IMPORTS) imp(name);
        return py::none();
    });
}

namespace {

// Ends a deferral: whether the interruption is raised now (the outermost deferral raises what came
// during it).
bool end_deferral() {
    Owner& o = owner();
    return --o.deferring == 0 && std::exchange(o.deferred, false);
}

}  // namespace

py::object with_interruption_deferred(const std::function<py::object()>& body) {
    ++owner().deferring;
    py::object result;
    try {
        result = body();
    } catch (...) {
        // An error of the body's own, or the interruption's doing (it reached a child the body
        // waited for): the interruption is what ends the command.
        if (end_deferral()) raise_interruption();
        throw;
    }
    if (end_deferral()) raise_interruption();
    return result;
}

py::object interruption_deferral_class() {
    Owner& o = owner();
    if (!o.deferral) {
        py::cpp_function enter(
            [](py::object self) {
                ++owner().deferring;
                return self;
            },
            py::arg("self"));
        // An error of the block's own gives way to the interruption, as above.
        py::cpp_function exit(
            [](py::object, py::object, py::object, py::object) {
                if (end_deferral()) raise_interruption();
                return false;
            },
            py::arg("self"), py::arg("type"), py::arg("value"), py::arg("traceback"));
        o.deferral =
            owner_class("InterruptionDeferred", attr("builtins", "object"),
                        py::dict("__enter__"_a = method(enter), "__exit__"_a = method(exit)),
                        "Holds the command's interruption back until the block ends.");
    }
    return o.deferral;
}

CommandSignals::~CommandSignals() {
    if (!active_) return;
    Owner& o = owner();
    if (--o.commands == 0 && o.interrupted && !o.holding && supervised()) {
        // The program's process is on its way out: later signals stay held back, so its last
        // clean-ups (the pool library's, at exit) are not cut short either. A script that called
        // the command gets its own actions back, as after any call.
        o.holding = true;
        return;
    }
    // In a process of the program's supervisor, the command is over and the process on its way
    // out: an interruption that comes now is the supervisor's to answer, and the result stands.
    // The signals go from the owner's handler to ignored at once: SIGTERM's default action in
    // between would end the process before its exit handlers (the private folder's removal).
    actions::raise_soon(give_back_signals(o.commands == 0 && supervised()));
}

void raise_interruption() {
    raise_watched(owner());
}

void refuse_after_swallowed_interruption() {
    if (on_main_thread() && swallowed_interruption()) raise_watched(owner());
}

void interruption_taken() {
    Owner& o = owner();
    if (!o.interrupted) return;
    o.taken = true;
    o.swallowed = false;
}

bool interrupted() {
    return owner().interrupted;
}

int held_back() {
    return owner().held;
}

// ---- steps ------------------------------------------------------------------------------------

struct BoundedStep::Entry {
    Step step;
};

BoundedStep::BoundedStep(long child_group) {
    if (!on_main_thread()) return;
    refuse_after_swallowed_interruption();
    auto entry = std::make_unique<Entry>();
    entry->step.grace.repeat = 0.5;
    entry->step.grace.exception = grace_expired_class();
    entry->step.child_group = child_group;
    take_signals();
    // Not armed: a step that starts after the interruption is one of the clean-ups, and runs to
    // its end.
    try {
        clock::add(&entry->step.grace);
    } catch (py::error_already_set&) {
        actions::raise_soon(give_back_signals());
        throw;
    }
    entry_ = std::move(entry);
    owner().steps.push_back(&entry_->step);
    // A step of the clean-up: the supervisor gives it its time.
    if (owner().interrupted) ask_for_time(CLEAN_UP_STEP_SECONDS);
}

BoundedStep::~BoundedStep() {
    if (!entry_) return;
    auto& steps = owner().steps;
    steps.erase(std::remove(steps.begin(), steps.end(), &entry_->step), steps.end());
    actions::raise_soon(clock::remove(&entry_->step.grace));
    actions::raise_soon(give_back_signals());
}

bool BoundedStep::told() const {
    return entry_ && entry_->step.told;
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
    actions::raise_soon(give_back_signals());
}

}  // namespace pyx
