// DBTProject: dbt command lines, in-process and child-process runs, parse, docs and compile.
#include <memory>
#include <string_view>
#include <utility>

#include "morvalink/cli/dbt/commands.hpp"
#include "morvalink/cli/dbt/errors.hpp"
#include "morvalink/cli/project.parts.hpp"
#include "morvalink/cli/utils/functions.hpp"
#include "pyx/lib.hpp"
#include "pyx/signals.hpp"
#include "pyx/supervisor.hpp"

namespace morvalink::cli::project {

DbtOutcome DbtOutcome::of(py::handle value) {
    py::tuple items = py::reinterpret_borrow<py::object>(value);
    return {items[0], items[1], items[2]};
}

py::tuple DbtOutcome::to_python() const {
    return py::make_tuple(stdout_text, stderr_text, success);
}

bool DbtOutcome::succeeded() const {
    return pyx::truthy(success);
}

namespace {

// What dbt_runner returns: the run's outcome as dbt's runner judged it, and the runner result's
// own `result` (after a parse, dbt's manifest). Python sees (stdout, stderr, success, result).
struct RunnerResult {
    DbtOutcome outcome;
    py::object result;

    static RunnerResult of(py::handle value) {
        py::tuple items = py::reinterpret_borrow<py::object>(value);
        return {DbtOutcome::of(items), items[3]};
    }
    py::tuple to_python() const {
        return py::make_tuple(outcome.stdout_text, outcome.stderr_text, outcome.success, result);
    }
};

// The global flags that generate_run_dbt_command puts before the caller's command.
const char* const OWN_GLOBAL_FLAGS[] = {"--no-write-json", "--no-use-colors",
                                        "--no-anonymous-usage-stats", "--no-populate-cache",
                                        "--cache-selected-only"};

bool str_eq(py::handle obj, const char* text) {
    return py::isinstance<py::str>(obj) && obj.cast<std::string>() == text;
}

// Whether the sub-command `command[0]` of `words` takes "--target-path" on this project's dbt.
// Before 1.5 only run, compile, docs generate, test, seed, parse and build accept it; `retry` (1.6
// on) accepts it from 1.8. The others get the target path through DBT_TARGET_PATH instead.
bool takes_target_path_flag(py::object self, const py::list& words) {
    py::handle first = words[0];
    if (pyx::truthy(self.attr("dbt1_5"))) {
        if (str_eq(first, "retry"))
            return version_list(self.attr("version")) >= std::vector<int>{1, 8};
        return true;
    }
    for (const char* sub : {"run", "compile", "test", "seed", "parse", "build"})
        if (str_eq(first, sub)) return true;
    return str_eq(first, "docs") && py::len(words) > 1 && str_eq(words[1], "generate");
}

// dbt's module of the programmatic runner (dbt 1.5 and later), checked to hold the runner.
py::module_ dbt_cli_main() {
    try {
        py::module_ main = py::module_::import("dbt.cli.main");
        for (const char* name : {"dbtRunner", "dbtRunnerResult"}) py::getattr(main, name);
        return main;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        py::raise_from(e, PyExc_Exception, "dbt 1.5 runner not installed");
        throw py::error_already_set();
    }
}

// The cache flag of a run whose caller did not ask for dbt's full relation cache (`dbt_cache`).
// Without filling it up front ("--no-populate-cache", dbt 1.5 on), dbt lists a schema when
// a thread first asks for it; a thread that lists it while another replaces a relation there (its
// `x__dbt_tmp` renamed to `x`) caches the new name first, and the renaming thread stops with a
// cache inconsistency. Sub-commands that create or replace relations therefore fill the cache of
// the selected nodes' schemas up front, as every sub-command does before dbt 1.5.
const char* limited_cache_flag(bool dbt1_5, const py::list& words) {
    if (!dbt1_5 || dbt::commands::writes_relations(words)) return "--cache-selected-only";
    return "--no-populate-cache";
}

// The other form of each of our own global flags, which sets the same option of dbt's.
const char* other_form(const char* flag) {
    static constexpr std::pair<const char*, const char*> PAIRS[] = {
        {"--no-write-json", "--write-json"},
        {"--no-populate-cache", "--populate-cache"},
        {"--cache-selected-only", "--no-cache-selected-only"}};
    for (auto [one, other] : PAIRS)
        if (std::string_view(one) == flag) return other;
    return flag;
}

// Whether the caller's words set the option of our global flag `flag` themselves, in either form.
// Theirs is taken: dbt refuses an option given both before and after the sub-command, and takes the
// later of two given before it.
bool set_by_caller(const py::list& words, const char* flag) {
    for (auto w : words)
        if (str_eq(w, flag) || str_eq(w, other_form(flag))) return true;
    return false;
}

py::list generate_run_dbt_command(py::object self, py::object command, py::object cli_args,
                                  py::object write_json, py::object dbt_cache, py::object defer) {
    py::list words;
    for (auto w : command) words.append(w);
    if (py::len(words) == 0)
        pyx::raise(PyExc_ValueError, "The dbt command is empty: no dbt sub-command to run");
    if (!cli_args.is_none())
        for (auto w : cli_args) words.append(w);
    py::object first = words[0];
    bool dbt1_5 = pyx::truthy(self.attr("dbt1_5"));

    py::list args;
    auto own = [&](const char* flag) {
        if (!set_by_caller(words, flag)) args.append(flag);
    };
    if (!pyx::truthy(write_json)) own("--no-write-json");
    args.append("--no-use-colors");
    if (!dbt1_5) args.append("--no-anonymous-usage-stats");
    if (!pyx::truthy(dbt_cache)) own(limited_cache_flag(dbt1_5, words));
    for (auto w : words) args.append(w);
    if (pyx::truthy(defer) && dbt::commands::defer_eligible().contains(first)) {
        py::object deferral = py::getattr(self, "deferral_target_path", py::none());
        if (!pyx::truthy(deferral))
            pyx::raise(PyExc_Exception, "No deferral target path specified");
        args.append("--defer");
        args.append("--state");
        args.append(deferral);
    }
    py::object target = self.attr("target_path");
    if (!dbt::commands::not_target_eligible().contains(first) && pyx::truthy(target) &&
        takes_target_path_flag(self, words)) {
        args.append("--target-path");
        args.append(target);
    }
    // Inside a profile or schema override, dbt reads the override's private profiles.yml.
    py::dict fields = self.attr("__dict__");
    if (fields.contains(PROFILES_OVERRIDE_FIELD) && py::len(fields[PROFILES_OVERRIDE_FIELD])) {
        py::list dirs = fields[PROFILES_OVERRIDE_FIELD];
        args.append("--profiles-dir");
        args.append(dirs[py::len(dirs) - 1]);
    }
    return args;
}

// The target path to hand to dbt through DBT_TARGET_PATH for an argument list that should carry one
// but does not (a sub-command without the flag on this dbt version); None otherwise.
py::object target_path_for_env(py::object self, const py::list& args) {
    py::object target = self.attr("target_path");
    if (!pyx::truthy(target) || args.contains("--target-path")) return py::none();
    for (auto a : args) {
        bool own = false;
        for (const char* flag : OWN_GLOBAL_FLAGS) own = own || str_eq(a, flag);
        if (own) continue;
        // The first word after our own flags is the caller's sub-command.
        if (dbt::commands::not_target_eligible().contains(a)) return py::none();
        return target;
    }
    return py::none();
}

// Interrupts the query that each open connection of dbt-duckdb's adapter runs. Each connection's
// cursor is a connection of the in-process database of its own, whose interrupt needs no other:
// the driver does not stop a query for a signal that Python's handler took. The connections are
// read without the adapter's lock, which a thread of dbt's may hold while it waits for a query.
void interrupt_duckdb_queries(py::handle adapter) {
    py::list handles;
    for (auto conn :
         pyx::to_list(adapter.attr("connections").attr("thread_connections").attr("values")())) {
        py::object handle = conn.attr("handle");
        if (!handle.is_none()) handles.append(handle);
    }
    // (its is_cancelable raises before its first connection)
    if (py::len(handles) == 0 || !pyx::truthy(adapter.attr("is_cancelable")())) return;
    py::object closed = pyx::attr("duckdb", "ConnectionException");
    for (auto handle : handles) {
        try {
            handle.attr("cursor")().attr("interrupt")();
        } catch (py::error_already_set& e) {
            if (!e.matches(closed)) throw;  // closed meanwhile: nothing of it runs
        }
    }
}

// Has each of dbt's adapters that can cancel stop the queries its connections are running, as dbt
// does when one of its own runs is interrupted: a server's from a connection of its own.
void cancel_running_queries() {
    py::object factory = pyx::attr("sys", "modules").attr("get")("dbt.adapters.factory");
    if (factory.is_none()) return;
    for (auto adapter : pyx::to_list(factory.attr("FACTORY").attr("adapters").attr("values")())) {
        if (pyx::str(adapter.attr("type")()) == "duckdb") {
            interrupt_duckdb_queries(adapter);
            continue;
        }
        if (!pyx::truthy(adapter.attr("is_cancelable")())) continue;
        pyx::with_context(adapter.attr("connection_named")("master"),
                          [&] { return adapter.attr("cancel_open_connections")(); });
    }
}

// The watcher of a running dbt run, as a callback of dbt's events sees it: dbt keeps its callbacks
// after the run, so they share this record, which the run empties when it ends.
struct RunWatch {
    const pyx::CancelOnInterruption* cancel = nullptr;
};

// A callback of dbt's events that refuses each query the run would start on the main thread after
// an interruption (KeyboardInterrupt where dbt announces the query): a library on the way may have
// swallowed the interruption (the unpacker of dbt's partial-parse file turns it into a parse
// failure, and dbt parses again from scratch), and the run must not go on to its query then.
// Queries on dbt's "master" connection, which cancel the others, still run.
py::cpp_function refuse_queries_after_interruption(std::shared_ptr<RunWatch> watch) {
    return py::cpp_function(
        [watch](py::object msg) {
            if (!watch->cancel || !watch->cancel->saw_interruption() || !pyx::on_main_thread())
                return;
            if (pyx::str(msg.attr("info").attr("name")) != "SQLQuery") return;
            if (pyx::str(msg.attr("data").attr("conn_name")) == "master") return;
            pyx::raise_interruption();
        },
        py::arg("msg"));
}

// Runs `body` with Python's temporary files (the tempfile module's) in a private folder: what a
// run that was given up on leaves there (a Python model's module file, written by a thread of dbt's
// that is still running) goes with it.
py::object with_private_python_tempdir(const std::function<py::object()>& body) {
    return with_private_tempdir([&](py::object dir) {
        py::object tempfile = pyx::imp("tempfile");
        py::object saved = tempfile.attr("tempdir");
        tempfile.attr("tempdir") = dir;
        return pyx::finally(body, [&] { tempfile.attr("tempdir") = saved; });
    });
}

// The text of an error that dbt's runner returned instead of raising.
py::str exception_text(py::handle exc) {
    py::str text = py::str(exc);
    if (py::len(text) == 0) return py::str(py::type::handle_of(exc).attr("__name__"));
    return text;
}

py::tuple dbt_runner(py::object self, py::object command, py::object use_manifest_obj) {
    py::list args = py::list(command);
    py::object result =
        pyx::with_context(files::cd(self.attr("dbt_root_path")), [&]() -> py::object {
            py::object runner_cls = dbt_cli_main().attr("dbtRunner");
            // dbt writes its artifacts in place: an interruption in the middle would leave
            // a manifest that no later command can read.
            make_dbt_writes_whole();
            py::object manifest_obj = py::getattr(self, "manifest_obj", py::none());
            auto watch = std::make_shared<RunWatch>();
            py::list callbacks;
            callbacks.append(refuse_queries_after_interruption(watch));
            py::object manifest_arg =
                pyx::truthy(use_manifest_obj) ? manifest_obj : py::object(py::none());
            py::object runner = runner_cls("manifest"_a = manifest_arg, "callbacks"_a = callbacks);

            // dbt writes its log lines to the streams in force when it sets up its loggers: two
            // buffers.
            py::object io = pyx::imp("io");
            py::object out = io.attr("StringIO")(), err = io.attr("StringIO")();
            py::module_ sys = py::module_::import("sys");
            py::object old_out = sys.attr("stdout"), old_err = sys.attr("stderr");
            py::object env_target = target_path_for_env(self, args);
            py::object environ = pyx::lib::environ();
            py::object old_env = environ.attr("get")("DBT_TARGET_PATH");
            auto restore = [&]() {
                sys.attr("stdout") = old_out;
                sys.attr("stderr") = old_err;
                if (!env_target.is_none()) {
                    if (old_env.is_none())
                        environ.attr("pop")("DBT_TARGET_PATH", py::none());
                    else
                        environ["DBT_TARGET_PATH"] = old_env;
                }
            };
            if (!env_target.is_none()) environ["DBT_TARGET_PATH"] = env_target;
            sys.attr("stdout") = out;
            sys.attr("stderr") = err;
            py::object res;
            py::object descriptor_text;
            release_warehouse_environment();
            pyx::finally(
                [&]() {
                    // A Python model or a library that writes to descriptor 1 itself (or to
                    // sys.__stdout__) lands in dbt's output, never before our envelope; dbt reads
                    // no input, so a prompt ends the run instead of waiting.
                    descriptor_text = run_with_private_descriptors([&]() {
                        // An interruption cancels the query that the run waits for, and ends
                        // the run; a run that does not return within the grace (a Python model
                        // that waits in a thread of dbt's, say) is given up on.
                        pyx::BoundedStep step;
                        pyx::CancelOnInterruption cancel(&cancel_running_queries);
                        // What the run starts (the pool library's resource tracker, for the
                        // adapter's locks; a Python model's own processes) writes its standard
                        // error through the program's supervisor.
                        pyx::ChildrenWriteThroughRelay relay;
                        struct Watching {
                            RunWatch& watch;
                            ~Watching() { watch.cancel = nullptr; }
                        } watching{*watch};
                        watch->cancel = &cancel;
                        res = with_private_python_tempdir([&] {
                            return runner.attr("invoke")(args,
                                                         "send_anonymous_usage_stats"_a = false);
                        });
                        cancel.finish();
                    });
                },
                [&]() {
                    restore();
                    release_warehouse_environment();
                });
            py::object stdout_text = out.attr("getvalue")() + descriptor_text;
            py::object stderr_text = err.attr("getvalue")();
            py::object exc = py::getattr(res, "exception", py::none());
            // dbt returns an interruption (Ctrl-C) as its result's exception: it ends our run too.
            if (!exc.is_none() && py::isinstance(exc, py::handle(PyExc_KeyboardInterrupt)))
                pyx::raise_instance(exc);
            // A failure that dbt returns as an exception says why on standard error.
            if (py::len(stderr_text) == 0 && !exc.is_none()) stderr_text = exception_text(exc);
            return RunnerResult{{stdout_text, stderr_text, res.attr("success")}, res.attr("result")}
                .to_python();
        });
    return result;
}

py::tuple dbt_cli(py::object self, py::object command) {
    py::list args = py::list(command);
    py::object root = self.attr("dbt_root_path");
    py::object result = pyx::with_context(files::cd(root), [&]() -> py::object {
        py::list argv;
        argv.append("dbt");
        for (auto a : args) argv.append(a);
        py::object env = py::none();
        py::object env_target = target_path_for_env(self, args);
        if (!env_target.is_none()) {
            env = py::dict(pyx::lib::environ());
            env["DBT_TARGET_PATH"] = env_target;
        }
        py::tuple ran = run_child_process(argv, root, env);
        py::object stdout_text = ran[0], stderr_text = ran[1];
        bool banner = dbt::errors::has_dbt_error(stdout_text);
        // A failing test prints no banner; its exit status is the only sign of the failure.
        bool success = !banner && py::len(stderr_text) == 0 && ran[2].cast<long>() == 0;
        return DbtOutcome{stdout_text, stderr_text, py::bool_(success)}.to_python();
    });
    return result;
}

py::tuple run_dbt_command(py::object self, py::object command, py::object cli_args,
                          py::object write_json, py::object dbt_cache, py::object use_manifest_obj,
                          py::object defer) {
    py::object args =
        self.attr("generate_run_dbt_command")(command, cli_args, write_json, dbt_cache, defer);
    auto run = [&]() -> py::object {
        return pyx::with_context(utils::functions::suppress_stdout(), [&]() -> py::object {
            if (pyx::truthy(self.attr("dbt1_5")))
                return RunnerResult::of(self.attr("dbt_runner")(args, use_manifest_obj))
                    .outcome.to_python();
            return self.attr("dbt_cli")(args);
        });
    };
    // Runs that write into the target directory hold its lock; a generated macro's run-operation
    // without JSON artifacts writes nothing there and may run beside others.
    py::list words = py::list(command);
    bool writes =
        pyx::truthy(write_json) || py::len(words) == 0 || !str_eq(words[0], "run-operation");
    DbtOutcome outcome = DbtOutcome::of(writes ? with_target_lock(self, run) : run());
    if (py::len(outcome.stderr_text) > 0) outcome.success = py::bool_(false);
    return outcome.to_python();
}

py::tuple dbt_parse(py::object self) {
    if (pyx::truthy(self.attr("dbt1_5"))) {
        py::list parse;
        parse.append("parse");
        py::object args = self.attr("generate_run_dbt_command")(parse, "write_json"_a = true);
        RunnerResult r = RunnerResult::of(
            with_target_lock(self, [&]() { return self.attr("dbt_runner")(args, false); }));
        if (r.outcome.succeeded()) self.attr("manifest_obj") = r.result;
        return r.outcome.to_python();
    }
    py::list parse;
    parse.append("parse");
    parse.append("--write-manifest");
    return self.attr("run_dbt_command")(parse, "write_json"_a = true);
}

py::object dbt_docs_generate(py::object self, py::object compile) {
    py::list command;
    command.append("docs");
    command.append("generate");
    if (!pyx::truthy(compile)) command.append("--no-compile");
    return self.attr("run_dbt_command")(command, "write_json"_a = true, "dbt_cache"_a = true);
}

py::object dbt_compile(py::object self, py::object node_ids, py::object write_json,
                       py::object dbt_cache, py::object predecessor_depth,
                       py::object successor_depth, py::object update_manifest,
                       py::object prevent_recursion, py::object defer) {
    py::list command;
    command.append("compile");
    if (pyx::truthy(prevent_recursion)) command.append("-f");
    if (pyx::truthy(node_ids)) {
        py::object selected =
            self.attr("get_node_list")(node_ids, predecessor_depth, successor_depth);
        command.append("-s");
        for (auto id : selected) command.append(checked_selector(pyx::str(id)));
    }
    py::object outcome = self.attr("run_dbt_command")(command, "write_json"_a = write_json,
                                                      "dbt_cache"_a = dbt_cache, "defer"_a = defer);
    if (pyx::truthy(update_manifest)) self.attr("mount_manifest")("force_read"_a = true);
    return outcome;
}

// Puts back the run results that `saved` holds (None: there were none) at `path`, unless the file
// there is already those.
void put_back(py::object path, py::object saved) {
    py::object now = pyx::read_bytes_if_file(path);
    if (saved.is_none()) {
        if (!now.is_none()) pyx::lib::os_remove()(path);
    } else if (now.is_none() || !now.equal(saved)) {
        pyx::write_bytes_atomically(path, saved);
    }
}

}  // namespace

DbtOutcome compile_for_reading(py::handle self, py::handle node_ids, bool update_manifest,
                               bool defer) {
    py::object project = py::reinterpret_borrow<py::object>(self);
    return DbtOutcome::of(with_target_lock(project, [&]() -> py::object {
        py::object path = project.attr("run_results_path");
        py::object saved = pyx::read_bytes_if_file(path);
        return pyx::finally(
            [&]() -> py::object {
                return project.attr("dbt_compile")(node_ids, "update_manifest"_a = update_manifest,
                                                   "defer"_a = defer);
            },
            [&]() { put_back(path, saved); });
    }));
}

void add_dbt_methods(py::module_&, py::object cls) {
    def_method(cls, "dbt_runner", &dbt_runner, py::arg("command"),
               py::arg("use_manifest_obj") = false);
    def_method(cls, "dbt_cli", &dbt_cli, py::arg("command"));
    def_method(cls, "generate_run_dbt_command", &generate_run_dbt_command, py::arg("command"),
               py::arg("cli_args") = py::none(), py::arg("write_json") = false,
               py::arg("dbt_cache") = false, py::arg("defer") = false);
    def_method(cls, "run_dbt_command", &run_dbt_command, py::arg("command"),
               py::arg("cli_args") = py::none(), py::arg("write_json") = false,
               py::arg("dbt_cache") = false, py::arg("use_manifest_obj") = false,
               py::arg("defer") = false);
    def_method(cls, "dbt_parse", &dbt_parse);
    def_method(cls, "dbt_compile", &dbt_compile, py::arg("node_ids"), py::arg("write_json") = true,
               py::arg("dbt_cache") = false, py::arg("predecessor_depth") = 0,
               py::arg("successor_depth") = 0, py::arg("update_manifest") = false,
               py::arg("prevent_recursion") = true, py::arg("defer") = false);
    def_method(cls, "dbt_docs_generate", &dbt_docs_generate, py::arg("compile") = false);
}

}  // namespace morvalink::cli::project
