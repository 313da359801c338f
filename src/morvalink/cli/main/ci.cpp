// The CI commands: `ci` runs a pull request's checks on GitHub against the main branch's
// artifacts, `refresh` publishes the main branch's artifacts to the cloud service.
#include "morvalink/cli/main/common.hpp"

namespace morvalink::cli::main {

namespace {

// Environment variables that may hold the two tokens instead of the command line.
const char* CLOUD_TOKEN_ENV = "MORVALINK_CLOUD_TOKEN";
const char* GITHUB_TOKEN_ENV = "MORVALINK_GITHUB_TOKEN";

// Looked up on each call rather than held; item assignments through it, as apply_vars makes, also
// set the process environment, so processes started later (dbt among them) see them.
py::object environ() {
    return pyx::attr("os", "environ");
}

// Logs `message` with `logger.exception` while `e` is the error being handled, so the record
// carries its trace.
void log_exception(py::object logger, const std::string& message, py::error_already_set& e) {
    // The thread's handled-exception slot is saved first and restored on both paths, so the
    // caller's own sys.exc_info is the same after logging as before.
    PyObject *old_type, *old_value, *old_tb;
    PyErr_GetExcInfo(&old_type, &old_value, &old_tb);
    // PyErr_SetExcInfo steals one reference to each of the three objects, hence each inc_ref; the
    // saved triple from PyErr_GetExcInfo holds new references, which the restoring calls hand back
    // in turn.
    PyErr_SetExcInfo(e.type().inc_ref().ptr(), e.value().inc_ref().ptr(),
                     e.trace().inc_ref().ptr());
    try {
        logger.attr("exception")(message);
    } catch (py::error_already_set&) {
        PyErr_SetExcInfo(old_type, old_value, old_tb);
        throw;
    }
    PyErr_SetExcInfo(old_type, old_value, old_tb);
}

// Runs `work`; an ordinary error is logged as `prefix` and its text, then goes on.
void guarded(py::object logger, const std::string& prefix, const std::function<void()>& work) {
    try {
        work();
    } catch (py::error_already_set& e) {
        // Only Exception subclasses are logged, with their trace, before being rethrown;
        // KeyboardInterrupt and SystemExit pass through with no log record.
        if (!e.matches(PyExc_Exception)) throw;
        log_exception(logger, prefix + pyx::str(e.value()), e);
        throw;
    }
}

// Every entry of the JSON object in MORVALINK_VARS becomes an environment variable.
void apply_vars() {
    // Without MORVALINK_VARS the text is "{}", so nothing is set; a JSON array or string in it
    // raises the TypeError below.
    py::object text = environ().attr("get")("MORVALINK_VARS", "{}");
    py::object vars = pyx::attr("json", "loads")(text);
    if (!py::isinstance<py::dict>(vars))
        pyx::raise(PyExc_TypeError, "MORVALINK_VARS must hold a JSON object");
    // Keys and values go in as loaded, and os.environ takes only strings: {"TARGET": "prod"} is
    // set, while {"THREADS": 4} raises TypeError here.
    for (auto item : py::reinterpret_borrow<py::dict>(vars))
        environ().attr("__setitem__")(item.first, item.second);
}

// The value of a variable that must be present and not empty.
py::object required_env(py::object logger, const char* name) {
    // An absent variable makes os.environ raise KeyError here, with no log line; only a present
    // but empty value reaches the logged error below.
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
    // The setup result is read as a tuple whose first two items are logged in order; a shorter
    // result raises from the index.
    py::tuple outcome = pyx::attr("morvalink.cli.lib.install", "setup_dbt")(
        "dialect"_a = dialect_of(dialect), "version"_a = version_of(version));
    logger.attr("info")(outcome[0]);
    logger.attr("info")(outcome[1]);
}

void ci(py::object org_id, py::object github_token, py::object token) {
    py::object logger = pyx::attr("morvalink.cli.lib.logger", "Logger")("org"_a = org_id);
    // A falsy answer only logs and the checks still run; an exception from the call has already
    // ended the command inside record_workflow_run.
    if (!record_workflow_run(logger, "create_ci_workflow_run", org_id, token))
        logger.attr("exception")("Failed to create CI workflow run");
    guarded(logger, "CI Failed: ", [&] {
        apply_vars();
        py::object dbt_version = required_env(logger, "DBT_VERSION");
        py::object dialect = required_env(logger, "DIALECT");

        py::object artifacts_dir_main;
        // True only for artifacts taken from ARTIFACTS_PATH, which then need a `dbt run` of the
        // before-state below; downloaded artifacts skip that run.
        bool requires_hydration;
        // Presence is tested rather than the value, so that an empty ARTIFACTS_PATH is rejected
        // instead of falling through to the download.
        if (pyx::truthy(environ().attr("__contains__")("ARTIFACTS_PATH"))) {
            artifacts_dir_main = environ()["ARTIFACTS_PATH"];
            // An empty path would make the working copy's parent the main branch's root.
            if (!pyx::truthy(artifacts_dir_main))
                pyx::raise(PyExc_ValueError,
                           "ARTIFACTS_PATH is set but empty: point it at the main branch's dbt "
                           "target directory, or unset it to download the latest artifacts");
            requires_hydration = true;
        } else {
            // The latest artifacts are fetched into artifacts/root/target, relative to the current
            // directory, and that path becomes the main branch's artifacts directory.
            artifacts_dir_main = pyx::attr("morvalink.cloud.artifacts", "get_artifacts")(
                "token"_a = token, "org"_a = org_id, "target_filepath"_a = "artifacts/root/target");
            requires_hydration = false;
        }

        logger.attr("info")("setting up dbt...");
        install_adapter(logger, dialect, dbt_version);

        // The project root defaults to the current directory, and the command's own target
        // directory morvalink-target sits inside it.
        py::object project_dir = environ().attr("get")("DBT_ROOT_PATH", ".");
        py::object transition =
            pyx::attr("morvalink.cli.transition", "DBTTransition")
                .attr("create_for_ci")(
                    "project_dir"_a = project_dir,
                    "target_dir"_a = pyx::attr("os.path", "join")(project_dir, "morvalink-target"),
                    "artifacts_dir_main"_a = artifacts_dir_main, "dialect"_a = dialect_of(dialect),
                    "version"_a = version_of(dbt_version),
                    "artifacts_dir_last_run"_a =
                        environ().attr("get")("MORVALINK_ARTIFACTS_DIR_LAST_RUN"));

        logger.attr("info")("Hydrating dev environment...");
        if (requires_hydration) {
            py::list run;
            run.append("run");
            // The `dbt run` goes through the transition's before side, the one built on the main
            // branch's artifacts.
            transition.attr("before").attr("run_dbt_command")(run);
        }

        // The check classes are handed to CIConfig uncalled, in this order.
        py::list steps;
        steps.append(pyx::attr("morvalink.cli.ci.steps.slim_ci", "SlimCICheck"));
        steps.append(pyx::attr("morvalink.cli.ci.steps.breaking_changes", "BreakingChangesCheck"));
        steps.append(
            pyx::attr("morvalink.cli.ci.steps.cost_optimization", "CostOptimizationCheck"));
        py::object config = pyx::attr("morvalink.cli.ci.github_bot", "CIConfig")("steps"_a = steps);

        logger.attr("info")("Running CI Checks...");
        py::object bot = pyx::attr("morvalink.cli.ci.github_bot", "GithubCIBot")(
            "token"_a = github_token, "github_api_url"_a = environ()["GITHUB_API_URL"],
            "config"_a = config);
        // A failure here is logged with this prefix, rethrown, and logged again by the outer guard
        // as "CI Failed: "; the schema deletion below is then not reached.
        guarded(logger, "CI Checks Failed ", [&] {
            bot.attr("run_steps")("transition"_a = transition, "retry"_a = false,
                                  "create_comment"_a = bot.attr("create_or_update_comment"));
        });
        logger.attr("info")("CI Checks Done");

        // Compared case-insensitively and defaulting to "true": "TRUE" deletes the schema, while
        // "false", "0" or "yes" keep it.
        py::object delete_flag = environ().attr("get")("MORVALINK_DELETE_CI_SCHEMA", "true");
        if (pyx::str(delete_flag.attr("lower")()) == "true") {
            try {
                logger.attr("info")("Deleting ci schema in database...");
                // Drops the schema the bot named for this run, through the transition's after
                // side.
                pyx::attr("morvalink.cli.dbt.utils", "delete_schema")(transition.attr("after"),
                                                                      bot.attr("ci_schema"));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                log_exception(logger, "Failed to delete ci schema in database", e);
                throw;
            }
        }
    });
}

void refresh(py::object org_id, py::object token) {
    py::object logger = pyx::attr("morvalink.cli.lib.logger", "Logger")("org"_a = org_id);
    // Unlike ci, a falsy answer is logged here at error level; the refresh still goes on.
    if (!record_workflow_run(logger, "create_refresh_artifacts_workflow_run", org_id, token))
        logger.attr("error")("Failed to create refresh artifacts workflow run");
    guarded(logger, "Refresh Failed: ", [&] {
        apply_vars();
        py::object dbt_version = required_env(logger, "DBT_VERSION");
        py::object dialect = required_env(logger, "DIALECT");
        // Neither a manifest nor a catalog is required of the project at this point; the deps and
        // parse steps below run through it.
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
        // Item 2 of the outcome is the verdict; item 0 is logged either way, item 1 only on
        // failure, after which the refresh stops before parse.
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
        // Same shape as the deps outcome, except that a failed parse's item 1 is logged at error
        // level.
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
        // A missing or empty GITHUB_REF becomes "unknown", so the artifacts are always saved under
        // some ref.
        if (ref.is_none() || !pyx::truthy(ref)) ref = py::str("unknown");
        py::object answer = pyx::attr("morvalink.cloud.artifacts", "save_artifacts")(
            "org"_a = org_id, "ref"_a = ref, "dbt_project"_a = project, "token"_a = token);
        // The service's answer is logged as JSON with an indent of 2, so it must be serializable
        // by json.dumps.
        logger.attr("info")(pyx::attr("json", "dumps")(answer, "indent"_a = 2));
    });
}

// Shared by both commands, so each declares all three options; each token option also names its
// environment variable through envvar.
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
    // Each command is set as an attribute of the module, so Python can call it by name, and then
    // registered with the app under its command name.
    py::object ci_fn =
        pyx::make_callable(MODULE, "ci", token_params(), [](py::args, py::kwargs kw) -> py::object {
            ci(kw["org_id"], kw["github_token"], kw["token"]);
            return py::none();
        });
    m.attr("ci") = ci_fn;
    register_command(app, ci_fn, "ci");
    py::object refresh_fn = pyx::make_callable(MODULE, "refresh", token_params(),
                                               [](py::args, py::kwargs kw) -> py::object {
                                                   refresh(kw["org_id"], kw["token"]);
                                                   return py::none();
                                               });
    m.attr("refresh") = refresh_fn;
    register_command(app, refresh_fn, "refresh");
}

}  // namespace morvalink::cli::main
