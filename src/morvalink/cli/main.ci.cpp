// The CI commands: `ci` runs a pull request's checks on GitHub against the main branch's
// artifacts, `refresh` publishes the main branch's artifacts to the cloud service.
#include "morvalink/cli/main.common.hpp"
#include "pyx/signals.hpp"

namespace morvalink::cli::main {

namespace {

// Environment variables that may hold the two tokens instead of the command line.
const char* CLOUD_TOKEN_ENV = "MORVALINK_CLOUD_TOKEN";
const char* GITHUB_TOKEN_ENV = "MORVALINK_GITHUB_TOKEN";
// The options that carry them, and what stands in their place on the command line.
const char* const SECRET_OPTIONS[] = {"--github-token", "--token"};
const char* MASK = "***";

py::object environ() {
    return pyx::attr("os", "environ");
}

// The command line with the values of the secret options masked, in every form the framework
// reads them ("--token X", "--token=X"), and any word that is a token itself.
py::list masked_argv(py::list argv, const std::vector<std::string>& secrets) {
    py::list out;
    bool value_next = false;
    for (auto word : argv) {
        const std::string text = pyx::str(word);
        std::string shown = text;
        bool secret = value_next;
        value_next = false;
        for (const char* option : SECRET_OPTIONS) {
            const std::string name(option);
            if (text == name)
                value_next = true;
            else if (text.rfind(name + "=", 0) == 0)
                shown = name + "=" + MASK;
        }
        for (const auto& value : secrets) secret = secret || (!value.empty() && text == value);
        out.append(py::str(secret ? std::string(MASK) : shown));
    }
    return out;
}

// Runs `body` with the tokens masked in sys.argv, which dbt records as its invocation command
// in its log and in run_results.json (so in the uploaded archive and the pull-request report);
// the command line comes back afterwards.
void with_masked_tokens(std::initializer_list<py::object> tokens,
                        const std::function<void()>& body) {
    std::vector<std::string> secrets;
    for (const auto& token : tokens)
        if (!token.is_none()) secrets.push_back(pyx::str(token));
    py::module_ sys = py::module_::import("sys");
    py::object original = sys.attr("argv");
    sys.attr("argv") = masked_argv(py::list(original), secrets);
    pyx::finally(body, [&]() { sys.attr("argv") = original; });
}

// Logs `message` with `logger.exception` while `e` is the error being handled, so the record
// carries its trace.
void log_exception(py::object logger, const std::string& message, py::error_already_set& e) {
    PyObject *old_type, *old_value, *old_tb;
    PyErr_GetExcInfo(&old_type, &old_value, &old_tb);
    PyErr_SetExcInfo(e.type().inc_ref().ptr(), e.value().inc_ref().ptr(),
                     e.trace().inc_ref().ptr());
    pyx::finally([&]() { logger.attr("exception")(message); },
                 [&]() { PyErr_SetExcInfo(old_type, old_value, old_tb); });
}

// Runs `work`; an ordinary error is logged as `prefix` and its text, then goes on.
void guarded(py::object logger, const std::string& prefix, const std::function<void()>& work) {
    try {
        work();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_exception(logger, prefix + pyx::str(e.value()), e);
        throw;
    }
}

// Every entry of the JSON object in MORVALINK_VARS becomes an environment variable.
void apply_vars() {
    py::object text = environ().attr("get")("MORVALINK_VARS", "{}");
    py::object vars = pyx::attr("json", "loads")(text);
    if (!py::isinstance<py::dict>(vars))
        pyx::raise(PyExc_TypeError, "MORVALINK_VARS must hold a JSON object");
    for (auto item : py::reinterpret_borrow<py::dict>(vars))
        environ().attr("__setitem__")(item.first, item.second);
}

// The value of a variable that must be present and not empty.
py::object required_env(py::object logger, const char* name) {
    py::object value = environ()[name];
    if (!pyx::truthy(value)) {
        const std::string message = std::string(name) + " environment variable not set";
        logger.attr("error")(message);
        pyx::raise(PyExc_Exception, message);
    }
    return value;
}

py::object dialect_of(py::object text) {
    return pyx::attr("morvalink.cli.dbt.dialect", "DBTDialect")(text);
}
py::object version_of(py::object text) {
    return pyx::attr("morvalink.cli.dbt.dialect", "DBTVersion")(text);
}

// Records the job's workflow run; a service that cannot be reached ends the command, with the
// reason in the log.
bool record_workflow_run(py::object logger, const char* function, py::object org,
                         py::object token) {
    try {
        return pyx::truthy(
            pyx::attr("morvalink.cloud.workflows", function)("org"_a = org, "token"_a = token));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        logger.attr("error")("Could not reach the cloud service to record the workflow run: " +
                             pyx::str(e.value()));
        throw;
    }
}

void install_adapter(py::object logger, py::object dialect, py::object version) {
    py::tuple outcome = pyx::attr("morvalink.cli.lib.install", "setup_dbt")(
        "dialect"_a = dialect_of(dialect), "version"_a = version_of(version));
    logger.attr("info")(outcome[0]);
    logger.attr("info")(outcome[1]);
}

// What a `ci` run has built so far, for the clean-up after an interruption.
struct CiRun {
    py::object transition;
    py::object bot;
};

// Whether the run drops its CI schema at the end (MORVALINK_DELETE_CI_SCHEMA, "true" by default).
bool drops_ci_schema() {
    py::object flag = environ().attr("get")("MORVALINK_DELETE_CI_SCHEMA", "true");
    return pyx::str(flag.attr("lower")()) == "true";
}

void delete_ci_schema(py::object logger, const CiRun& run) {
    try {
        logger.attr("info")("Deleting ci schema in database...");
        pyx::attr("morvalink.cli.dbt.utils", "delete_schema")(run.transition.attr("after"),
                                                              run.bot.attr("ci_schema"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_exception(logger, "Failed to delete ci schema in database", e);
        throw;
    }
}

py::object main_artifacts(py::object org_id, py::object token, bool& requires_hydration) {
    requires_hydration = pyx::truthy(environ().attr("__contains__")("ARTIFACTS_PATH"));
    if (!requires_hydration)
        return pyx::attr("morvalink.cloud.artifacts", "get_artifacts")(
            "token"_a = token, "org"_a = org_id, "target_filepath"_a = "artifacts/root/target");
    py::object path = environ()["ARTIFACTS_PATH"];
    // An empty path would make the working copy's parent the main branch's root.
    if (!pyx::truthy(path))
        pyx::raise(PyExc_ValueError,
                   "ARTIFACTS_PATH is set but empty: point it at the main branch's dbt target "
                   "directory, or unset it to download the latest artifacts");
    return path;
}

py::object build_transition(py::object dialect, py::object dbt_version,
                            py::object artifacts_dir_main) {
    py::object project_dir = environ().attr("get")("DBT_ROOT_PATH", ".");
    return pyx::attr("morvalink.cli.transition", "DBTTransition")
        .attr("create_for_ci")(
            "project_dir"_a = project_dir,
            "target_dir"_a = pyx::attr("os.path", "join")(project_dir, "morvalink-target"),
            "artifacts_dir_main"_a = artifacts_dir_main, "dialect"_a = dialect_of(dialect),
            "version"_a = version_of(dbt_version),
            "artifacts_dir_last_run"_a = environ().attr("get")("MORVALINK_ARTIFACTS_DIR_LAST_RUN"));
}

// The bot of the pull request; given the dialect, it checks the CI schema's name before any
// request (a name that cannot be a schema leaves nothing on the pull request).
py::object build_bot(py::object github_token, py::object dialect) {
    py::list steps;
    steps.append(pyx::attr("morvalink.cli.ci.steps.slim_ci", "SlimCICheck"));
    steps.append(pyx::attr("morvalink.cli.ci.steps.breaking_changes", "BreakingChangesCheck"));
    steps.append(pyx::attr("morvalink.cli.ci.steps.cost_optimization", "CostOptimizationCheck"));
    py::object config = pyx::attr("morvalink.cli.ci.github_bot", "CIConfig")("steps"_a = steps);
    return pyx::attr("morvalink.cli.ci.github_bot", "GithubCIBot")(
        "token"_a = github_token, "github_api_url"_a = environ()["GITHUB_API_URL"],
        "config"_a = config, "dialect"_a = dialect_of(dialect));
}

// The guarded region of `ci`: environment, artifacts, adapter, transition, hydration, the steps
// on GitHub and the CI schema's removal.
void run_ci(py::object logger, py::object org_id, py::object github_token, py::object token,
            CiRun& run) {
    apply_vars();
    py::object dbt_version = required_env(logger, "DBT_VERSION");
    py::object dialect = required_env(logger, "DIALECT");
    bool requires_hydration = false;
    py::object artifacts_dir_main = main_artifacts(org_id, token, requires_hydration);

    logger.attr("info")("setting up dbt...");
    install_adapter(logger, dialect, dbt_version);
    run.transition = build_transition(dialect, dbt_version, artifacts_dir_main);

    logger.attr("info")("Hydrating dev environment...");
    if (requires_hydration) {
        py::list words;
        words.append("run");
        run.transition.attr("before").attr("run_dbt_command")(words);
    }

    logger.attr("info")("Running CI Checks...");
    run.bot = build_bot(github_token, dialect);
    guarded(logger, "CI Checks Failed ", [&] {
        run.bot.attr("run_steps")("transition"_a = run.transition, "retry"_a = false,
                                  "create_comment"_a = run.bot.attr("create_or_update_comment"));
    });
    logger.attr("info")("CI Checks Done");
    if (drops_ci_schema()) delete_ci_schema(logger, run);
}

// After an interruption the bot has completed its open check runs as cancelled; the CI schema is
// dropped when the run would have dropped it. A failure here is logged; the interruption goes on.
void clean_up_after_interruption(py::object logger, const CiRun& run,
                                 const pyx::SingleInterruption& interruption) {
    logger.attr("info")("CI Interrupted: cleaning up...");
    if (run.transition && run.bot && drops_ci_schema()) {
        try {
            delete_ci_schema(logger, run);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    if (interruption.held_back() > 0)
        logger.attr("info")("Interrupted again during the clean-up: it ran to its end first");
}

void ci(py::object org_id, py::object github_token, py::object token) {
    // A second interruption (a cancelled job gets SIGINT, then SIGTERM) waits for the clean-up of
    // the first.
    pyx::SingleInterruption interruption;
    py::object logger = pyx::attr("morvalink.cli.lib.logger", "Logger")("org"_a = org_id);
    CiRun run;
    try {
        if (!record_workflow_run(logger, "create_ci_workflow_run", org_id, token))
            logger.attr("exception")("Failed to create CI workflow run");
        guarded(logger, "CI Failed: ", [&] { run_ci(logger, org_id, github_token, token, run); });
    } catch (py::error_already_set& e) {
        // An interruption, or whatever error a library made of one.
        if (!e.matches(PyExc_KeyboardInterrupt) && !interruption.interrupted()) throw;
        clean_up_after_interruption(logger, run, interruption);
        throw;
    }
    // An interruption that some library took for itself still ends the run as one.
    if (interruption.interrupted()) {
        clean_up_after_interruption(logger, run, interruption);
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
}

void refresh(py::object org_id, py::object token) {
    py::object logger = pyx::attr("morvalink.cli.lib.logger", "Logger")("org"_a = org_id);
    if (!record_workflow_run(logger, "create_refresh_artifacts_workflow_run", org_id, token))
        logger.attr("error")("Failed to create refresh artifacts workflow run");
    guarded(logger, "Refresh Failed: ", [&] {
        apply_vars();
        py::object dbt_version = required_env(logger, "DBT_VERSION");
        py::object dialect = required_env(logger, "DIALECT");
        py::object project = pyx::attr("morvalink.cli.project", "DBTProject")(
            "dbt_root_path"_a = environ().attr("get")("DBT_ROOT_PATH", "."),
            "target_path"_a = "morvalink-target", "dialect"_a = dialect_of(dialect),
            "version"_a = version_of(dbt_version), "manifest_req"_a = false,
            "catalog_req"_a = false);

        logger.attr("info")("[dbt] setting up dbt...");
        install_adapter(logger, dialect, dbt_version);

        logger.attr("info")("Running dbt deps...");
        py::list deps;
        deps.append("deps");
        py::tuple deps_outcome = project.attr("run_dbt_command")(deps);
        if (pyx::truthy(deps_outcome[2])) {
            logger.attr("info")("\u2705 dbt deps successful");
            logger.attr("info")(deps_outcome[0]);
        } else {
            logger.attr("error")("\u274c dbt deps failed");
            logger.attr("info")(deps_outcome[0]);
            logger.attr("info")(deps_outcome[1]);
            pyx::raise(PyExc_Exception, "dbt deps failed");
        }

        // dbt's own verdict decides: a parse that failed is never uploaded.
        py::tuple parse_outcome = project.attr("dbt_parse")();
        if (pyx::truthy(parse_outcome[2])) {
            logger.attr("info")("\u2705 dbt parse successful");
            logger.attr("info")(parse_outcome[0]);
        } else {
            logger.attr("error")("\u274c dbt parse failed");
            logger.attr("info")(parse_outcome[0]);
            logger.attr("error")(parse_outcome[1]);
            pyx::raise(PyExc_Exception, "dbt parse failed");
        }

        py::object ref = environ().attr("get")("GITHUB_REF");
        if (ref.is_none() || !pyx::truthy(ref)) ref = py::str("unknown");
        py::object answer = pyx::attr("morvalink.cloud.artifacts", "save_artifacts")(
            "org"_a = org_id, "ref"_a = ref, "dbt_project"_a = project, "token"_a = token);
        logger.attr("info")(pyx::attr("json", "dumps")(answer, "indent"_a = 2));
    });
}

std::vector<pyx::Param> token_params() {
    py::object str_t = py::module_::import("builtins").attr("str");
    return {
        {"org_id", str_t, option(required())},
        {"github_token", str_t, option(required(), {}, py::dict("envvar"_a = GITHUB_TOKEN_ENV))},
        {"token", str_t, option(required(), {}, py::dict("envvar"_a = CLOUD_TOKEN_ENV))},
    };
}

}  // namespace

void register_ci_commands(py::module_& m, py::object app) {
    py::object ci_fn =
        pyx::make_callable(MODULE, "ci", token_params(), [](py::args, py::kwargs kw) -> py::object {
            with_masked_tokens({kw["github_token"], kw["token"]},
                               [&] { ci(kw["org_id"], kw["github_token"], kw["token"]); });
            return py::none();
        });
    m.attr("ci") = ci_fn;
    register_command(app, ci_fn, "ci");
    py::object refresh_fn = pyx::make_callable(
        MODULE, "refresh", token_params(), [](py::args, py::kwargs kw) -> py::object {
            with_masked_tokens({kw["github_token"], kw["token"]},
                               [&] { refresh(kw["org_id"], kw["token"]); });
            return py::none();
        });
    m.attr("refresh") = refresh_fn;
    register_command(app, refresh_fn, "refresh");
}

}  // namespace morvalink::cli::main
