// How DBTProject runs dbt as a child process and in process: the child lives and dies with us, and
// neither form reads from the user's terminal or writes to our standard output descriptor.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "morvalink/cli/project.parts.hpp"
#include "pyx/lib.hpp"
#include "pyx/signals.hpp"

namespace morvalink::cli::project {

namespace {

py::object os() {
    return pyx::imp("os");
}

// Sends `sig` to the child's process group; a group that is already gone is no error.
void signal_group(long pgid, int sig) {
    try {
        os().attr("killpg")(pgid, sig);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ProcessLookupError) && !e.matches(PyExc_PermissionError)) throw;
    }
}

// Ends a child that is still running after its run was cut short: SIGINT first (unless a signal
// was already passed on), the grace (dbt cancels its queries on SIGINT), then SIGKILL for the
// whole group; reaps it and closes its pipes.
void stop_child(py::object proc, long pgid, bool told) {
    py::object subprocess = pyx::imp("subprocess");
    if (proc.attr("poll")().is_none()) {
        if (!told) signal_group(pgid, SIGINT);
        try {
            proc.attr("wait")("timeout"_a = pyx::GRACE_SECONDS);
        } catch (py::error_already_set& e) {
            // Out of patience, or interrupted once more: no more waiting.
            if (!e.matches(subprocess.attr("TimeoutExpired")) &&
                !e.matches(PyExc_KeyboardInterrupt))
                throw;
        }
    }
    signal_group(pgid, SIGKILL);
    proc.attr("communicate")();
}

// ---- dbt's file writes ----------------------------------------------------------------------

// Where a dbt version keeps the file writers that its modules import by name (manifest, run
// results, catalog, compiled SQL, semantic manifest), and the JSON encoder its write_json uses.
struct WriterHome {
    const char* module;
    const char* encoder_module;
};
constexpr WriterHome WRITER_HOMES[] = {
    {"dbt_common.clients.system", "dbt_common.utils.encoding"},  // dbt 1.8 on
    {"dbt.clients.system", "dbt.utils"},                         // dbt 1.5 to 1.7
};

// Writes `data` as the home's writers do (the path converted, its folder made), but whole: a
// temporary file beside it is renamed over it, and an interruption while it is written leaves the
// old file as it was.
void write_whole(const WriterHome& home, py::object path, const py::bytes& data) {
    py::object system = pyx::imp(home.module);
    path = system.attr("convert_path")(path);
    system.attr("make_directory")(pyx::lib::dirname()(path));
    pyx::write_bytes_atomically(path, data, 0666, false);
}

template <std::size_t H>
py::object write_json_whole(py::object path, py::object data) {
    const WriterHome& home = WRITER_HOMES[H];
    py::object text =
        pyx::attr("json", "dumps")(data, "cls"_a = pyx::attr(home.encoder_module, "JSONEncoder"));
    write_whole(home, path, text.attr("encode")("utf-8"));
    return py::bool_(true);
}

template <std::size_t H>
py::object write_file_whole(py::object path, py::object contents) {
    write_whole(WRITER_HOMES[H], path, py::str(contents).attr("encode")("utf-8"));
    return py::bool_(true);
}

template <std::size_t H>
void replace_writers(const py::list& modules) {
    const char* home = WRITER_HOMES[H].module;
    py::cpp_function json(&write_json_whole<H>, py::name("write_json"), py::arg("path"),
                          py::arg("data"));
    py::cpp_function file(&write_file_whole<H>, py::name("write_file"), py::arg("path"),
                          py::arg("contents") = "");
    for (auto module : modules) {
        py::object fields = py::getattr(module, "__dict__", py::none());
        if (fields.is_none()) continue;
        for (auto [name, ours] : {std::pair{"write_json", &json}, std::pair{"write_file", &file}}) {
            py::object theirs = fields.attr("get")(name);
            if (theirs.is_none() || !py::hasattr(theirs, "__code__")) continue;
            if (pyx::str(py::getattr(theirs, "__module__", py::str(""))) == home)
                module.attr(name) = *ours;
        }
    }
}

}  // namespace

void make_dbt_writes_whole() {
    py::list modules;
    py::object loaded = pyx::attr("sys", "modules");
    for (auto item : pyx::to_list(loaded.attr("items")())) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
        const std::string name = pyx::str(entry[0]);
        if (name.rfind("dbt", 0) == 0 && !entry[1].is_none()) modules.append(entry[1]);
    }
    replace_writers<0>(modules);
    replace_writers<1>(modules);
}

py::tuple run_child_process(py::object argv, py::object cwd, py::object env) {
    py::object subprocess = pyx::imp("subprocess");
    const long parent = static_cast<long>(getpid());
    // Runs in the child between fork and exec: it dies when we die, even by SIGKILL.
    py::cpp_function in_child([parent]() {
#ifdef __linux__
        prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
        // We died before that took effect: do not run orphaned.
        if (static_cast<long>(getppid()) != parent) _exit(1);
    });
    py::object ran = with_private_tempdir([&](py::object tmp) -> py::object {
        // The child's temporary files go into a folder of its own, removed when it has ended: a
        // child that had to be killed leaves none behind.
        py::dict child_env = env.is_none() ? py::dict(pyx::lib::environ()) : py::dict(env);
        child_env["TMPDIR"] = tmp;
        // A session of its own: its own process group, so our signals reach it only as we pass
        // them on, and no controlling terminal, so a prompt can never wait for the user; no input
        // at all.
        py::object proc = subprocess.attr("Popen")(
            argv, "cwd"_a = cwd, "env"_a = child_env, "stdin"_a = subprocess.attr("DEVNULL"),
            "stdout"_a = subprocess.attr("PIPE"), "stderr"_a = subprocess.attr("PIPE"),
            "text"_a = true, "start_new_session"_a = true, "preexec_fn"_a = in_child);
        const long pgid = proc.attr("pid").cast<long>();
        // The child, in a session of its own, hears of our signals only through the step: of a
        // command's first interruption (as SIGINT, so dbt cancels its queries), and of none that is
        // held back while the command cleans up.
        bool told = false;
        py::tuple streams = pyx::on_failure(
            [&]() -> py::tuple {
                pyx::BoundedStep step(pgid);
                return pyx::on_failure([&]() { return proc.attr("communicate")(); },
                                       [&]() { told = step.told(); });
            },
            [&]() { stop_child(proc, pgid, told); });
        return py::make_tuple(streams[0], streams[1], proc.attr("returncode"));
    });
    return py::reinterpret_steal<py::tuple>(ran.release());
}

py::object with_private_tempdir(const std::function<py::object(py::object dir)>& body) {
    py::object dir = pyx::lib::mkdtemp()("prefix"_a = "morvalink-dbt-");
    return pyx::finally([&] { return body(dir); },
                        [&] { pyx::lib::rmtree()(dir, "ignore_errors"_a = true); });
}

py::object run_with_private_descriptors(const std::function<void()>& body) {
    py::module_ sys = py::module_::import("sys");
    auto flush_all = [&]() {
        for (const char* name : {"stdout", "__stdout__"}) {
            py::object stream = py::getattr(sys, name, py::none());
            if (!stream.is_none() && py::hasattr(stream, "flush")) stream.attr("flush")();
        }
        std::fflush(nullptr);
    };
    py::object capture = pyx::attr("tempfile", "TemporaryFile")();
    py::object null_in = pyx::lib::builtin_open()(os().attr("devnull"), "r");
    // A descriptor that is closed at the start is closed again at the end (-1).
    auto dup_or_none = [](int fd) -> long {
        try {
            return os().attr("dup")(fd).cast<long>();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            return -1;
        }
    };
    flush_all();
    const long saved_out = dup_or_none(1), saved_in = dup_or_none(0);
    py::object old_stdin = py::getattr(sys, "stdin", py::none());
    os().attr("dup2")(capture.attr("fileno")(), 1);
    os().attr("dup2")(null_in.attr("fileno")(), 0);
    sys.attr("stdin") = null_in;
    auto restore = [&]() {
        flush_all();
        sys.attr("stdin") = old_stdin;
        for (auto [saved, fd] : {std::pair{saved_out, 1L}, std::pair{saved_in, 0L}}) {
            if (saved >= 0) {
                os().attr("dup2")(saved, fd);
                os().attr("close")(saved);
            } else {
                os().attr("close")(fd);
            }
        }
        null_in.attr("close")();
    };
    py::object data = pyx::finally(
        [&]() {
            pyx::finally(body, restore);
            capture.attr("seek")(0);
            return capture.attr("read")();
        },
        [&]() { capture.attr("close")(); });
    return data.attr("decode")("utf-8", "replace");
}

}  // namespace morvalink::cli::project
