// The program's supervisor (see supervisor.hpp): the split at the package's start, the child's side
// of it, and the parent's loop, which runs no Python.
#include "pyx/supervisor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "pyx/pyx.hpp"
#include "pyx/signals.hpp"

namespace pyx {

namespace {

constexpr double NEVER = std::numeric_limits<double>::infinity();
// After a command's process ended by itself, what it started gets this long to end by itself
// (the pool library's fork server and resource tracker end once the command's pipes close).
constexpr double AFTER_SECONDS = 1.0;
// A resource tracker gets this long, once the processes it watched are gone, to remove what they
// left (named semaphores) before it is killed too.
constexpr double TRACKER_SECONDS = 1.0;
// Killing every descendant and hearing of their end takes no longer than this.
constexpr double KILL_SECONDS = 3.0;
// A pool's worker that the command's end tells to stop kills itself GRACE_SECONDS later at the
// latest; the supervisor waits for the workers of a command it killed that long and this margin.
constexpr double WORKER_MARGIN_SECONDS = 0.5;
// A terminal's interruption reaches the command itself; the supervisor tells it as well when it has
// not said within this time that it heard.
constexpr double TERMINAL_SECONDS = 0.3;
// What the command writes to standard error after an interruption is kept up to this size, for a
// command that ends well all the same.
constexpr size_t KEPT_BYTES = 1 << 20;

// The messages of the command to its supervisor: one byte, then (for ASK) a double.
constexpr char ASK = 'T';
constexpr char INTERRUPTED = 'I';
// The command writes its own "Aborted." to the program's standard error.
constexpr char ABORT_PRINTED = 'A';
// A file to remove should the command be killed ('R'), and one the command has removed itself
// ('U'): the byte, then the path and a zero byte.
constexpr char REMOVE_IF_KILLED = 'R';
constexpr char REMOVED = 'U';

// The signals that interrupt a command.
constexpr int INTERRUPTIONS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// In the supervised command: the writing end of the pipe to the supervisor, the supervisor's
// process id and the private temporary folder.
int g_control = -1;
pid_t g_supervisor = 0;
pid_t g_command = 0;  // the command's own process (not a process forked from it)
std::string g_folder;
// In the supervised command (and the processes forked from it): the writing end of the relay,
// and the program's standard error as it was given (-1: it was closed).
int g_relay = -1;
int g_callers_stderr = -1;
// The command's own standard error goes to the relay (it was interrupted).
std::atomic<bool> g_held_back{false};
// The first interruption that reached the command's process before its owner set its handlers.
std::atomic<int> g_noted{0};
// ChildrenWriteThroughRelay scopes open (main thread): only the outermost moves descriptor 2.
int g_children_scopes = 0;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- whether this process runs the program ----------------------------------------------------

bool is_program_module(const std::string& name) {
    return name == "morvalink" || name == "morvalink.__main__" || name == "morvalink.cli.main";
}

// `python -m morvalink ...` (runpy locates the module while argv[0] is "-m": the module's word
// stands just before the program's own arguments in the interpreter's command line), or the
// `morvalink` script that the package installs.
bool runs_the_program() {
    py::object sys = imp("sys");
    py::list argv = py::reinterpret_borrow<py::list>(sys.attr("argv"));
    if (py::len(argv) == 0) return false;
    const std::string first = str(argv[0]);
    if (first == "-m") {
        py::object orig = py::getattr(sys, "orig_argv", py::none());
        if (orig.is_none()) return false;
        py::list words = py::reinterpret_borrow<py::list>(orig);
        const long k = long(py::len(words)) - long(py::len(argv));
        if (k < 1) return false;
        const std::string word = str(words[size_t(k)]);
        if (word.size() > 1 && word[0] == '-') {
            const size_t m = word.find('m');
            return m != std::string::npos && is_program_module(word.substr(m + 1));
        }
        const std::string flag = str(words[size_t(k - 1)]);
        return flag.size() > 1 && flag[0] == '-' && flag.back() == 'm' && is_program_module(word);
    }
    const size_t slash = first.rfind('/');
    return first.substr(slash == std::string::npos ? 0 : slash + 1) == "morvalink";
}

// ---- the private temporary folder -------------------------------------------------------------

// A folder of this run's own (mode 0700) under the temporary folder the command would have used;
// empty when none can be made (the command then uses that folder itself).
std::string make_private_folder() {
    std::string base;
    for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            base = value;
            break;
        }
    }
    if (base.empty()) base = "/tmp";
    std::string path = base + "/morvalink-run-XXXXXX";
    std::vector<char> buffer(path.begin(), path.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) return "";
    return buffer.data();
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    (void)::remove(path);
    return 0;
}

// A folder with all it holds, or a file.
void remove_tree(const std::string& folder) {
    if (!folder.empty()) ::nftw(folder.c_str(), &remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// ---- the parent's loop ------------------------------------------------------------------------

// Writes the whole of `data` where it can; a descriptor that takes no more (nobody reads it, a
// full disk) gets what it took.
void write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                struct pollfd out = {fd, POLLOUT, 0};
                (void)::poll(&out, 1, 100);
                continue;
            }
            return;  // nobody reads it any more
        }
        data += n;
        size -= size_t(n);
    }
}

// One descendant of the supervisor, found in /proc.
struct Descendant {
    pid_t pid;
    bool tracker;  // the pool library's resource tracker
    bool pool;     // a fork server of the pool library, or a worker forked from one
};

// The live (not yet reaped-or-zombie) descendants of `root`: orphans come to the supervisor (it is
// their subreaper), so the tree under it holds every process the command started.
std::vector<Descendant> descendants(pid_t root) {
    struct Entry {
        pid_t pid, ppid;
        bool zombie;
    };
    std::vector<Entry> all;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* d = ::readdir(proc)) {
            if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
            const std::string path = std::string("/proc/") + d->d_name + "/stat";
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            char buf[512];
            ssize_t n = ::read(fd, buf, sizeof buf - 1);
            ::close(fd);
            if (n <= 0) continue;
            buf[n] = '\0';
            const char* close = std::strrchr(buf, ')');
            if (!close) continue;
            char state = 0;
            int ppid = 0;
            if (std::sscanf(close + 1, " %c %d", &state, &ppid) != 2) continue;
            all.push_back({pid_t(std::atoi(d->d_name)), pid_t(ppid), state == 'Z' || state == 'X'});
        }
        ::closedir(proc);
    }
    std::vector<pid_t> frontier{root};
    std::vector<Descendant> found;
    while (!frontier.empty()) {
        pid_t parent = frontier.back();
        frontier.pop_back();
        for (const Entry& e : all) {
            if (e.ppid != parent) continue;
            frontier.push_back(e.pid);
            if (e.zombie) continue;
            char path[64];
            std::snprintf(path, sizeof path, "/proc/%d/cmdline", int(e.pid));
            bool tracker = false, pool = false;
            int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                char buf[4096];
                ssize_t n = ::read(fd, buf, sizeof buf);
                ::close(fd);
                auto holds = [&](const char* text) {
                    return n > 0 && ::memmem(buf, size_t(n), text, std::strlen(text)) != nullptr;
                };
                tracker = holds("resource_tracker");
                pool = holds("multiprocessing.forkserver");
            }
            found.push_back({e.pid, tracker, pool});
        }
    }
    return found;
}

class Supervisor {
  public:
    Supervisor(pid_t child, int relay, int control, sigset_t watched, std::string folder)
        : child_(child), relay_(relay), control_(control), folder_(std::move(folder)) {
        signals_ = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
    }

    [[noreturn]] void run() {
        // Orphans of the command come here, so every process it started can be found and ended.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        while (!child_done_) {
            if (interrupted_ && now() >= bound_) {
                kill_command();
                // What the command would have removed on its way out.
                for (const std::string& path : left_files_) remove_tree(path);
                break;
            }
            if (now() >= tell_at_) tell_child();
            pump(std::min(interrupted_ ? bound_ : NEVER, tell_at_));
        }
        if (!interrupted_) pump_until_alone(now() + AFTER_SECONDS);
        kill_descendants();
        drain_relay(now() + 1.0);
        remove_tree(folder_);
        finish();
    }

  private:
    // Waits for one round of events (signals, standard error, messages of the command), at most
    // until `until`.
    void pump(double until) {
        struct pollfd fds[3] = {{signals_, POLLIN, 0}, {relay_, POLLIN, 0}, {control_, POLLIN, 0}};
        int timeout = -1;
        if (until != NEVER) timeout = std::max(0, int((until - now()) * 1000.0) + 1);
        // A stopped and continued supervisor hears SIGCONT: its bound is looked at again at once.
        if (::poll(fds, 3, timeout) < 0) return;
        // Signals and messages first: what the command wrote after an interruption is not passed
        // on.
        if (fds[0].revents) read_signals();
        if (fds[2].revents) read_messages();
        if (fds[1].revents) relay_some();
        reap();
    }

    // Until no descendant is left or `until` has come.
    void pump_until_alone(double until) {
        while (now() < until && !descendants(::getpid()).empty())
            pump(std::min(until, now() + 0.02));
    }

    void read_signals() {
        signalfd_siginfo info[16];
        ssize_t n;
        while ((n = ::read(signals_, info, sizeof info)) > 0) {
            for (ssize_t i = 0; i < n / ssize_t(sizeof info[0]); ++i) {
                const int sig = int(info[i].ssi_signo);
                if (sig == SIGCHLD || sig == SIGCONT) continue;
                // A terminal sends its Ctrl-C to the whole foreground group: the command has it
                // already, unless it ignores SIGINT for a moment (the pool library does while it
                // starts a worker): it is told of the first one only if it has not said it heard.
                if (info[i].ssi_code != SI_KERNEL)
                    tell_child();
                else if (!interrupted_)
                    tell_at_ = now() + TERMINAL_SECONDS;
                interrupt();
            }
        }
    }

    // The command hears of an interruption as SIGTERM, which it takes as one whatever it is doing;
    // the later ones it holds back while it cleans up. It goes to the command's main thread, whose
    // wait (a lock, a queue) it ends: Python runs its handlers there only.
    void tell_child() {
        tell_at_ = NEVER;
        if (child_done_) return;
        if (::syscall(SYS_tgkill, child_, child_, SIGTERM) != 0) ::kill(child_, SIGTERM);
    }

    // The first interruption starts the bound.
    void interrupt() {
        if (interrupted_) return;
        interrupted_ = true;
        bound_ = std::max(now() + GRACE_SECONDS + CLEAN_UP_SECONDS, asked_);
    }

    void read_messages() {
        char* buf = messages_;
        ssize_t n = ::read(control_, buf + pending_, sizeof messages_ - size_t(pending_));
        if (n <= 0) {
            if (n == 0) close_fd(control_);
            return;
        }
        n += pending_;
        ssize_t at = 0;
        while (at < n) {
            if (buf[at] == INTERRUPTED) {
                tell_at_ = NEVER;  // it heard of it itself
                heard_ = true;
                interrupt();
                at += 1;
            } else if (buf[at] == ABORT_PRINTED) {
                abort_printed_ = true;
                at += 1;
            } else if (buf[at] == ASK) {
                if (n - at < ssize_t(1 + sizeof(double))) break;
                double seconds;
                std::memcpy(&seconds, buf + at + 1, sizeof seconds);
                if (seconds > 0) {
                    asked_ = std::max(asked_, now() + seconds);
                    if (interrupted_) bound_ = std::max(bound_, asked_);
                }
                at += ssize_t(1 + sizeof(double));
            } else if (buf[at] == REMOVE_IF_KILLED || buf[at] == REMOVED) {
                const char* end =
                    static_cast<const char*>(std::memchr(buf + at + 1, '\0', size_t(n - at - 1)));
                if (!end) break;
                std::string path(static_cast<const char*>(buf + at + 1), end);
                if (buf[at] == REMOVE_IF_KILLED)
                    left_files_.push_back(path);
                else
                    left_files_.erase(std::remove(left_files_.begin(), left_files_.end(), path),
                                      left_files_.end());
                at = end - buf + 1;
            } else {
                at += 1;  // not a message of ours
            }
        }
        pending_ = int(n - at);
        std::memmove(buf, buf + at, size_t(pending_));
    }

    // Passes what the command wrote to standard error on, until it was interrupted; from then on
    // it is kept back: "Aborted." alone stands for it, unless the command ended well all the same.
    void relay_some() {
        read_signals();  // an interruption that came before these bytes were written counts
        char buf[65536];
        ssize_t n = ::read(relay_, buf, sizeof buf);
        if (n <= 0) {
            if (n == 0 || errno != EINTR) close_fd(relay_);
            return;
        }
        if (!interrupted_)
            write_all(STDERR_FILENO, buf, size_t(n));
        else if (kept_.size() < KEPT_BYTES)
            kept_.append(buf, std::min(size_t(n), KEPT_BYTES - kept_.size()));
    }

    // The messages the command wrote before it ended that no round has read yet.
    void drain_messages() {
        while (control_ >= 0) {
            struct pollfd fd = {control_, POLLIN, 0};
            if (::poll(&fd, 1, 0) <= 0 || !(fd.revents & (POLLIN | POLLHUP))) return;
            read_messages();
        }
    }

    void drain_relay(double until) {
        while (relay_ >= 0 && now() < until) {
            struct pollfd fd = {relay_, POLLIN, 0};
            if (::poll(&fd, 1, std::max(0, int((until - now()) * 1000.0))) <= 0) return;
            relay_some();
        }
    }

    static void close_fd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    void reap() {
        int status = 0;
        pid_t pid;
        while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
            if (pid == child_) {
                child_done_ = true;
                child_reaped_ = true;
                child_status_ = status;
            }
        }
    }

    // Kills the command, wherever it waits or stops. Its pools' workers hear of its end as they
    // would of any (the pipe it held closes) and cancel their queries and remove their files as
    // they end: they, and the fork servers they come from, get the time of a worker told to stop
    // (it kills itself then) before every process left is killed. The others are killed at once.
    void kill_command() {
        ::kill(child_, SIGKILL);
        const double until = now() + GRACE_SECONDS + WORKER_MARGIN_SECONDS;
        while (now() < until) {
            bool pool_left = false;
            for (const Descendant& d : descendants(::getpid())) {
                if (d.pool) {
                    pool_left = true;
                    ::kill(d.pid, SIGCONT);  // one stopped with its group runs to its end
                } else if (!d.tracker) {
                    ::kill(d.pid, SIGKILL);
                }
            }
            if (!pool_left) break;
            pump(now() + 0.02);
        }
        kill_descendants();
    }

    // Ends every descendant: at once, except the resource trackers, which get a moment once the
    // others are gone to remove what those left.
    void kill_descendants() {
        const double until = now() + KILL_SECONDS;
        double others_gone = NEVER;
        while (now() < until) {
            std::vector<Descendant> left = descendants(::getpid());
            if (left.empty()) break;
            bool others = false;
            for (const Descendant& d : left)
                if (!d.tracker) {
                    others = true;
                    ::kill(d.pid, SIGKILL);
                }
            if (!others) {
                if (others_gone == NEVER) others_gone = now();
                if (now() - others_gone >= TRACKER_SECONDS)
                    for (const Descendant& d : left) ::kill(d.pid, SIGKILL);
            }
            pump(now() + 0.02);
        }
        reap();
    }

    // The command ended by an interruption that reached its process alone before it set its
    // handlers (at its start): by the signal's default action, or as the interpreter ends on a
    // KeyboardInterrupt that nothing caught (status 128 + SIGINT).
    bool ended_by_interruption() const {
        if (!child_reaped_) return false;
        if (WIFEXITED(child_status_)) return WEXITSTATUS(child_status_) == 128 + SIGINT;
        if (!WIFSIGNALED(child_status_)) return false;
        return std::find(std::begin(INTERRUPTIONS), std::end(INTERRUPTIONS),
                         WTERMSIG(child_status_)) != std::end(INTERRUPTIONS);
    }

    [[noreturn]] void finish() {
        // A command that ended well before the interruption could reach it keeps its result; one
        // that heard of it was interrupted, whatever its libraries made of that (an interruption
        // that a destructor swallowed, or one turned into an error and reported as a result).
        drain_messages();
        const bool ended_well =
            child_reaped_ && !heard_ && WIFEXITED(child_status_) && WEXITSTATUS(child_status_) == 0;
        if ((interrupted_ || ended_by_interruption()) && !ended_well) {
            if (!abort_printed_) write_all(STDERR_FILENO, "Aborted.\n", 9);
            ::_exit(1);
        }
        write_all(STDERR_FILENO, kept_.data(), kept_.size());
        if (WIFEXITED(child_status_)) ::_exit(WEXITSTATUS(child_status_));
        const int sig = WIFSIGNALED(child_status_) ? WTERMSIG(child_status_) : SIGKILL;
        // Ended by a signal that was no interruption (a crash): so does the program.
        ::signal(sig, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::kill(::getpid(), sig);
        ::_exit(128 + sig);
    }

    pid_t child_;
    int relay_, control_, signals_ = -1;
    std::string folder_;
    bool interrupted_ = false;
    bool heard_ = false;          // the command said it heard of an interruption
    bool abort_printed_ = false;  // the command writes its own "Aborted."
    double bound_ = NEVER;
    double tell_at_ = NEVER;  // when to tell the command of a terminal's interruption
    double asked_ = 0;
    bool child_done_ = false;
    bool child_reaped_ = false;
    int child_status_ = 0;
    std::string kept_;     // standard error written after the interruption
    char messages_[8192];  // what the command wrote to the supervisor, not read whole yet
    std::vector<std::string> left_files_;  // what to remove should the command be killed
    int pending_ = 0;
};

// ---- the child's side -------------------------------------------------------------------------

void send_message(const char* data, size_t size) {
    if (g_control < 0) return;
    ssize_t n;
    do n = ::write(g_control, data, size);
    while (n < 0 && errno == EINTR);
}

bool in_command_process() {
    return g_command != 0 && ::getpid() == g_command;
}

// Python's standard error, flushed; where it cannot be written (a full disk, a reader that has
// gone), what it holds is dropped and its descriptor points nowhere from then on, so that nothing
// later fails on it: the interpreter's own last flush would end the program with status 120 in
// place of the command's.
void drop_unwritable_stderr() {
    py::error_scope pending;  // an error on its way out stays as it is
    py::object err = imp("sys").attr("stderr");
    if (err.is_none()) return;
    try {
        err.attr("flush")();
        return;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) return;  // closed: nothing is left to write
    }
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    ::dup2(null, STDERR_FILENO);
    ::close(null);
    try {
        err.attr("flush")();
    } catch (py::error_already_set&) {
        // nothing more to drop
    }
}

// The command's temporary files go into the private folder, which the command removes as it ends
// (the last of its exit handlers), so none is left should the supervisor be killed at any moment;
// the supervisor removes it again once every process of the command has ended.
void use_private_folder() {
    if (g_folder.empty()) return;
    imp("os").attr("environ")["TMPDIR"] = g_folder;
    py::dict modules = imp("sys").attr("modules");
    if (modules.contains("tempfile")) imp("tempfile").attr("tempdir") = g_folder;
    imp("atexit").attr("register")(py::cpp_function([] {
        if (in_command_process()) remove_tree(g_folder);
    }));
}

// The handler of the interrupting signals from the split until the command's owner sets its own:
// the first one is noted and interrupts the command as it starts (release_held_signals), rather
// than ending the interpreter wherever it is (a traceback of an import, or the end by the
// signal's default action).
void note_interruption(int sig) {
    const int saved_errno = errno;
    tell_interrupted();
    int none = 0;
    g_noted.compare_exchange_strong(none, sig);
    errno = saved_errno;
}

void flush_python_stderr() {
    py::error_scope pending;  // an error on its way out stays as it is
    try {
        py::object err = imp("sys").attr("stderr");
        if (!err.is_none()) err.attr("flush")();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("flushing standard error");
    }
}

// The command's own standard error back to the program's, unless it was interrupted meanwhile
// (then, also when the interruption came in the middle of this, to the relay).
void restore_callers_stderr() {
    if (g_held_back) return;
    ::dup2(g_callers_stderr, STDERR_FILENO);
    if (g_held_back) ::dup2(g_relay, STDERR_FILENO);
}

}  // namespace

void supervise_if_program() {
    if (g_supervisor || !runs_the_program()) return;
    int relay[2], control[2];
    if (::pipe2(relay, O_CLOEXEC) != 0) return;
    if (::pipe2(control, O_CLOEXEC) != 0) {
        ::close(relay[0]);
        ::close(relay[1]);
        return;
    }
    const std::string folder = make_private_folder();
    // No interruption is lost between the split and the loop: held until the loop reads them.
    // An interruption that the program was started to ignore (nohup) stays ignored.
    sigset_t watched, before;
    sigemptyset(&watched);
    for (int sig : INTERRUPTIONS) {
        struct sigaction action {};
        if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler != SIG_IGN)
            sigaddset(&watched, sig);
    }
    sigaddset(&watched, SIGCHLD);
    sigaddset(&watched, SIGCONT);
    ::sigprocmask(SIG_BLOCK, &watched, &before);
    // The supervisor waits for its children even where the program was started with SIGCHLD
    // ignored (which has them reaped unseen); the command keeps the action it was given.
    struct sigaction child_action {
    }, default_action{};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &default_action, &child_action);
    const pid_t parent = ::getpid();
    PyOS_BeforeFork();
    const pid_t child = ::fork();
    if (child < 0) {
        PyOS_AfterFork_Parent();
        ::sigaction(SIGCHLD, &child_action, nullptr);
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        for (int fd : {relay[0], relay[1], control[0], control[1]}) ::close(fd);
        remove_tree(folder);
        return;  // the command runs unsupervised
    }
    if (child > 0) {
        PyOS_AfterFork_Parent();
        ::close(relay[1]);
        ::close(control[1]);
        Supervisor(child, relay[0], control[0], watched, folder).run();
    }
    PyOS_AfterFork_Child();
    g_supervisor = parent;
    g_command = ::getpid();
    ::close(relay[0]);
    ::close(control[0]);
    ::fcntl(control[1], F_SETFL, ::fcntl(control[1], F_GETFL) | O_NONBLOCK);
    g_control = control[1];
    // The command writes to the program's standard error as it is (a terminal stays one, and its
    // writes keep their order with those to standard output); the relay takes its standard error
    // once it is interrupted, and that of the processes it starts.
    g_relay = relay[1];
    g_callers_stderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (g_callers_stderr < 0) ::dup2(g_relay, STDERR_FILENO);
    g_folder = folder;
    // Until the command sets its handlers, an interruption that reaches this process is noted
    // (release_held_signals); the signals are still blocked here, as the split left them.
    struct sigaction noting {};
    noting.sa_handler = &note_interruption;
    sigemptyset(&noting.sa_mask);
    for (int sig : INTERRUPTIONS)
        if (sigismember(&watched, sig)) ::sigaction(sig, &noting, nullptr);
    // The command ends with its supervisor however that ends (SIGKILL included): as an
    // interruption, so its clean-ups run.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::sigaction(SIGCHLD, &child_action, nullptr);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    if (::getppid() != parent) ::kill(::getpid(), SIGTERM);
    use_private_folder();
    // Run before the folder's removal (exit handlers run last registered first): the command's
    // status stands whatever became of what it wrote to standard error.
    imp("atexit").attr("register")(py::cpp_function([] {
        if (in_command_process()) drop_unwritable_stderr();
    }));
}

RemovedIfKilled::RemovedIfKilled(const std::string& path) {
    // A message longer than the pipe's atomic write could be cut in two by another one.
    if (g_control < 0 || path.empty()) return;
    path_ = path;
    if (path_[0] != '/') {
        // The supervisor works in the folder the program started in.
        char here[PATH_MAX];
        if (!::getcwd(here, sizeof here)) {
            path_.clear();
            return;
        }
        path_ = std::string(here) + "/" + path_;
    }
    if (path_.size() + 2 > PIPE_BUF) {
        path_.clear();
        return;
    }
    std::string message = REMOVE_IF_KILLED + path_ + '\0';
    send_message(message.data(), message.size());
}

RemovedIfKilled::~RemovedIfKilled() {
    if (path_.empty()) return;
    std::string message = REMOVED + path_ + '\0';
    send_message(message.data(), message.size());
}

bool supervised() {
    return g_supervisor != 0;
}

std::string outer_temporary_folder() {
    if (g_supervisor == 0 || g_folder.empty()) return "";
    const size_t slash = g_folder.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : g_folder.substr(0, slash);
}

void ask_for_time(double seconds) {
    if (g_control < 0 || !(seconds > 0)) return;
    char message[1 + sizeof(double)];
    message[0] = ASK;
    std::memcpy(message + 1, &seconds, sizeof seconds);
    send_message(message, sizeof message);
}

void release_held_signals() {
    if (!in_command_process()) return;
    // Sent again to the main thread, where the owner's handler now takes it.
    if (const int sig = g_noted.exchange(0)) (void)::syscall(SYS_tgkill, g_command, g_command, sig);
}

void tell_interrupted() {
    // A process forked from the command (a dbt run in a child, the usage event) that is told to
    // stop is no interruption of the command.
    if (!in_command_process()) return;
    if (!g_held_back.exchange(true) && g_relay >= 0) ::dup2(g_relay, STDERR_FILENO);
    const char message = INTERRUPTED;
    send_message(&message, 1);
}

void print_abort_message(const std::function<void()>& print) {
    if (!in_command_process() || g_callers_stderr < 0 || !g_held_back) {
        print();
        return;
    }
    // What the command wrote before is held back with the rest.
    flush_python_stderr();
    ::dup2(g_callers_stderr, STDERR_FILENO);
    try {
        print();
        flush_python_stderr();
    } catch (py::error_already_set&) {
        // The framework could not print it (the interruption may have cut an import of the
        // libraries it prints with in two): the plain message stands for it. Where standard error
        // itself cannot be written, neither can be.
        drop_unwritable_stderr();
        write_all(STDERR_FILENO, "Aborted.\n", 9);
    }
    ::dup2(g_relay, STDERR_FILENO);
    // Told once it is written: a command killed before that gets the supervisor's.
    const char message = ABORT_PRINTED;
    send_message(&message, 1);
}

ChildrenWriteThroughRelay::ChildrenWriteThroughRelay() {
    if (!in_command_process() || g_callers_stderr < 0) return;
    active_ = true;
    if (g_children_scopes++ > 0 || g_held_back) return;
    flush_python_stderr();
    ::dup2(g_relay, STDERR_FILENO);
}

ChildrenWriteThroughRelay::~ChildrenWriteThroughRelay() {
    if (active_ && --g_children_scopes == 0) restore_callers_stderr();
}

py::object children_stderr() {
    if (!in_command_process() || g_relay < 0) return py::none();
    return py::int_(g_relay);
}

void forked_child_writes_through_relay() {
    if (g_relay >= 0 && !in_command_process()) ::dup2(g_relay, STDERR_FILENO);
}

}  // namespace pyx
