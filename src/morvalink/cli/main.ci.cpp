// The CI commands: `ci` runs a pull request's checks on GitHub against the main branch's
// artifacts, `refresh` publishes the main branch's artifacts to the cloud service.
#include "morvalink/cli/ci/github_bot.hpp"
#include "morvalink/cli/ci/steps/breaking_changes.hpp"
#include "morvalink/cli/ci/steps/cost_optimization.hpp"
#include "morvalink/cli/ci/steps/slim_ci.hpp"
#include "morvalink/cli/dbt/dialect.hpp"
#include "morvalink/cli/dbt/utils.hpp"
#include "morvalink/cli/lib/install.hpp"
#include "morvalink/cli/lib/logger.hpp"
#include "morvalink/cli/main.common.hpp"
#include "morvalink/cli/transition.hpp"
#include "morvalink/cloud/artifacts.hpp"
#include "morvalink/cloud/workflows.hpp"
#include "pyx/lib.hpp"
#include "pyx/settings.hpp"
#include "pyx/signals.hpp"

namespace morvalink::cli::main {

namespace {

namespace settings = pyx::settings;
using lib::logger::Log;

// Environment variables that may hold the two tokens instead of the command line.
const char* CLOUD_TOKEN_ENV = "MORVALINK_CLOUD_TOKEN";
const char* GITHUB_TOKEN_ENV = "MORVALINK_GITHUB_TOKEN";
// The options that carry them, and what stands in their place on the command line.
const char* const SECRET_OPTIONS[] = {"--github-token", "--token"};
const char* MASK = "***";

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
void log_exception(const Log& logger, const std::string& message, py::error_already_set& e) {
    PyObject *old_type, *old_value, *old_tb;
    PyErr_GetExcInfo(&old_type, &old_value, &old_tb);
    PyErr_SetExcInfo(e.type().inc_ref().ptr(), e.value().inc_ref().ptr(),
                     e.trace().inc_ref().ptr());
    pyx::finally([&]() { logger.exception(message); },
                 [&]() { PyErr_SetExcInfo(old_type, old_value, old_tb); });
}

// Runs `work`; an ordinary error is logged as `prefix` and its text, then goes on.
void guarded(const Log& logger, const std::string& prefix, const std::function<void()>& work) {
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
    py::object vars = pyx::lib::json_loads()(pyx::read(settings::VARS));
    if (!py::isinstance<py::dict>(vars))
        pyx::raise(PyExc_TypeError, "MORVALINK_VARS must hold a JSON object");
    for (auto item : py::reinterpret_borrow<py::dict>(vars))
        pyx::lib::environ().attr("__setitem__")(item.first, item.second);
}

// The value of a variable that must be present and not empty; an empty one is logged first.
py::object required_env(const Log& logger, const pyx::TextSetting& setting) {
    try {
        return pyx::read(setting);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError)) logger.error(pyx::str(e.value()));
        throw;
    }
}

py::object dialect_of(py::object text) {
    return dbt::dialect::dialect_enum()(text);
}
py::object version_of(py::object text) {
    return dbt::dialect::version_enum()(text);
}

// Records the job's workflow run with `record`; a service that cannot be reached (or a cloud
// setting that cannot be read) ends the command, with the reason in the log.
bool record_workflow_run(const Log& logger, bool (*record)(py::object, py::object), py::object org,
                         py::object token) {
    try {
        return record(org, token);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        const bool unreachable = e.matches(pyx::attr("requests", "RequestException"));
        logger.error(std::string(unreachable ? "Could not reach the cloud service to record the "
                                               "workflow run: "
                                             : "Could not record the workflow run: ") +
                     pyx::str(e.value()));
        throw;
    }
}

void install_adapter(const Log& logger, py::object dialect, py::object version) {
    const auto outcome = lib::install::setup_dbt(dialect_of(dialect), version_of(version));
    logger.info(outcome.error_text);
    logger.info(outcome.output_text);
}

// What a `ci` run has built so far, for the clean-up after an interruption.
struct CiRun {
    py::object transition;
    py::object bot;
};

// Whether the run drops its CI schema at the end: "true" in any case, the default.
bool drops_ci_schema() {
    return pyx::str(pyx::read(settings::DELETE_CI_SCHEMA).attr("lower")()) == "true";
}

void delete_ci_schema(const Log& logger, const CiRun& run) {
    try {
        logger.info("Deleting ci schema in database...");
        dbt::delete_schema(run.transition.attr("after"), ci::github_bot::ci_schema(run.bot));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_exception(logger, "Failed to delete ci schema in database", e);
        throw;
    }
}

// The main branch's artifacts directory: ARTIFACTS_PATH (whose models are then built first), or
// the latest archive downloaded into "artifacts/root/target".
py::object main_artifacts(py::object org_id, py::object token, bool& requires_hydration) {
    py::object path = pyx::read(settings::ARTIFACTS_PATH);
    requires_hydration = !path.is_none();
    if (requires_hydration) return path;
    return cloud::artifacts::get_artifacts(token, org_id, py::str("artifacts/root/target"));
}

py::object build_transition(py::object dialect, py::object dbt_version,
                            py::object artifacts_dir_main) {
    py::object project_dir = pyx::read(settings::DBT_ROOT_PATH);
    return transition::create_for_ci(
        project_dir, pyx::lib::path_join()(project_dir, "morvalink-target"), artifacts_dir_main,
        dialect_of(dialect), version_of(dbt_version), pyx::read(settings::ARTIFACTS_DIR_LAST_RUN));
}

// The bot of the pull request; given the dialect, it checks the CI schema's name before any
// request (a name that cannot be a schema leaves nothing on the pull request).
py::object build_bot(py::object github_token, py::object dialect) {
    py::list steps;
    steps.append(ci::steps::slim_ci::step_kind());
    steps.append(ci::steps::breaking_changes::step_kind());
    steps.append(ci::steps::cost_optimization::step_kind());
    return ci::github_bot::new_bot(github_token, pyx::read(settings::GITHUB_API_URL),
                                   ci::github_bot::ci_config(steps), dialect_of(dialect));
}

py::list one_word(const char* word) {
    py::list words;
    words.append(word);
    return words;
}

// The guarded region of `ci`: environment, artifacts, adapter, transition, hydration, the steps
// on GitHub and the CI schema's removal.
void run_ci(const Log& logger, py::object org_id, py::object github_token, py::object token,
            CiRun& run) {
    apply_vars();
    py::object dbt_version = required_env(logger, settings::DBT_VERSION);
    py::object dialect = required_env(logger, settings::DIALECT);
    bool requires_hydration = false;
    py::object artifacts_dir_main = main_artifacts(org_id, token, requires_hydration);

    logger.info("setting up dbt...");
    install_adapter(logger, dialect, dbt_version);
    run.transition = build_transition(dialect, dbt_version, artifacts_dir_main);

    logger.info("Hydrating dev environment...");
    if (requires_hydration) run.transition.attr("before").attr("run_dbt_command")(one_word("run"));

    logger.info("Running CI Checks...");
    run.bot = build_bot(github_token, dialect);
    guarded(logger, "CI Checks Failed ", [&] {
        ci::github_bot::run_steps(
            run.bot,
            py::kwargs(py::dict("transition"_a = run.transition, "retry"_a = false,
                                "create_comment"_a = run.bot.attr("create_or_update_comment"))));
    });
    logger.info("CI Checks Done");
    if (drops_ci_schema()) delete_ci_schema(logger, run);
}

// After an interruption the bot has completed its open check runs as cancelled; the CI schema is
// dropped when the run would have dropped it. A failure here is logged; the interruption goes on.
void clean_up_after_interruption(const Log& logger, const CiRun& run) {
    pyx::interruption_taken();
    logger.info("CI Interrupted: cleaning up...");
    if (run.transition && run.bot && drops_ci_schema()) {
        try {
            delete_ci_schema(logger, run);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    if (pyx::held_back() > 0)
        logger.info("Interrupted again during the clean-up: it ran to its end first");
}

void ci(py::object org_id, py::object github_token, py::object token) {
    // A second interruption (a cancelled job gets SIGINT, then SIGTERM) waits for the clean-up of
    // the first: the command holds it back.
    Log logger(org_id);
    CiRun run;
    try {
        if (!record_workflow_run(logger, &cloud::workflows::create_ci_workflow_run, org_id, token))
            logger.exception("Failed to create CI workflow run");
        guarded(logger, "CI Failed: ", [&] { run_ci(logger, org_id, github_token, token, run); });
    } catch (py::error_already_set& e) {
        // An interruption, or whatever error a library made of one.
        if (!e.matches(PyExc_KeyboardInterrupt) && !pyx::interrupted()) throw;
        clean_up_after_interruption(logger, run);
        throw;
    }
    // An interruption that some library took for itself still ends the run as one.
    if (pyx::interrupted()) {
        clean_up_after_interruption(logger, run);
        pyx::raise_interruption();
    }
}

// One dbt step of `refresh` (`name` as its lines name it): its output logged after the verdict;
// a failure also logs dbt's error text (as an error where `error_text_as_error`) and ends the
// run.
void judge_dbt_step(const Log& logger, const std::string& name, const project::DbtOutcome& outcome,
                    bool error_text_as_error) {
    if (outcome.succeeded()) {
        logger.info("\u2705 " + name + " successful");
        logger.info(outcome.stdout_text);
        return;
    }
    logger.error("\u274c " + name + " failed");
    logger.info(outcome.stdout_text);
    if (error_text_as_error)
        logger.error(outcome.stderr_text);
    else
        logger.info(outcome.stderr_text);
    pyx::raise(PyExc_Exception, name + " failed");
}

// The guarded region of `refresh`: environment, project, adapter, dbt deps and parse, upload.
void run_refresh(const Log& logger, py::object org_id, py::object token) {
    apply_vars();
    py::object dbt_version = required_env(logger, settings::DBT_VERSION);
    py::object dialect = required_env(logger, settings::DIALECT);
    py::object project = project::project_class()(
        "dbt_root_path"_a = pyx::read(settings::DBT_ROOT_PATH),
        "target_path"_a = "morvalink-target", "dialect"_a = dialect_of(dialect),
        "version"_a = version_of(dbt_version), "manifest_req"_a = false, "catalog_req"_a = false);

    logger.info("[dbt] setting up dbt...");
    install_adapter(logger, dialect, dbt_version);

    logger.info("Running dbt deps...");
    judge_dbt_step(logger, "dbt deps",
                   project::DbtOutcome::of(project.attr("run_dbt_command")(one_word("deps"))),
                   false);
    // dbt's own verdict decides: a parse that failed is never uploaded.
    judge_dbt_step(logger, "dbt parse", project::DbtOutcome::of(project.attr("dbt_parse")()), true);

    py::object answer =
        cloud::artifacts::save_artifacts(org_id, pyx::read(settings::GITHUB_REF), token, project);
    logger.info(pyx::lib::json_dumps()(answer, "indent"_a = 2));
}

void refresh(py::object org_id, py::object token) {
    Log logger(org_id);
    if (!record_workflow_run(logger, &cloud::workflows::create_refresh_artifacts_workflow_run,
                             org_id, token))
        logger.error("Failed to create refresh artifacts workflow run");
    guarded(logger, "Refresh Failed: ", [&] { run_refresh(logger, org_id, token); });
}

std::vector<pyx::Param> token_params() {
    py::object str_t = pyx::lib::str_type();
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
