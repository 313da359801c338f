// The GitHub CI bot: one pull request, its CI schema, the one comment the bot keeps up to date,
// and the CI steps with one check run each.
#include "morvalink/cli/ci/github_bot.hpp"

#include <cctype>
#include <string>

#include "morvalink/cli/ci/checks/slim_ci.hpp"
#include "morvalink/cli/ci/github_models.hpp"
#include "morvalink/cli/ci/steps/base.hpp"
#include "morvalink/cli/lib/logger.hpp"
#include "pyx/classes.hpp"
#include "pyx/settings.hpp"
#include "pyx/signals.hpp"

namespace morvalink::cli::ci::github_bot {
namespace base = steps::base;
using github_models::CheckConclusion;
using github_models::CheckStatus;

namespace {

const char* MODULE = "morvalink.cli.ci.github_bot";

// Opens every comment the bot writes; how the bot recognises its own comment.
const char* HEADER = "# Morvalink CI \xF0\x9F\x92\xBF\n\n";
// Where the bot keeps the step whose check run it is creating, until GitHub's answer is in: a
// creation whose answer never came (a deadline, an interruption) may still have made the run.
const char* CREATING_SLOT = "_creating";

// Seconds one GitHub request may take in all, the client's retries and their pauses included;
// each connection attempt and each read waits at most as long.
double github_timeout() {
    return pyx::seconds(pyx::settings::GITHUB_TIMEOUT);
}

// A connection class of the client whose requests (their retries included) are held to the
// deadline, and whose connection attempts and reads each wait as long at most (the client's own
// timeout takes whole seconds only).
py::object deadline_connection_class(py::object parent) {
    py::cpp_function getresponse(
        [parent](py::object self) -> py::object {
            const double seconds = github_timeout();
            self.attr("timeout") = seconds;
            return pyx::with_deadline(
                seconds, [&]() { return parent.attr("getresponse")(self); },
                [&]() {
                    pyx::raise(pyx::attr("requests", "Timeout"),
                               "GitHub did not answer in full within " +
                                   pyx::str(py::float_(seconds)) + " seconds, retries included (" +
                                   pyx::settings::GITHUB_TIMEOUT.name + ")");
                });
        },
        py::arg("self"));
    py::dict ns("__module__"_a = MODULE, "getresponse"_a = pyx::method(getresponse));
    return pyx::attr("builtins", "type")(py::str(parent.attr("__name__")), py::make_tuple(parent),
                                         ns);
}

// Holds every GitHub request of the process to the deadline: the client's requesters (also the
// ones it derives, e.g. for lazy objects) make their connections from the classes above, each
// request on a connection of its own.
void hold_to_deadline() {
    py::module_ m = py::module_::import(MODULE);
    if (!py::hasattr(m, "_DeadlineConnections")) {
        py::object requester = pyx::imp("github.Requester");
        m.attr("_DeadlineConnections") = py::make_tuple(
            deadline_connection_class(requester.attr("HTTPRequestsConnectionClass")),
            deadline_connection_class(requester.attr("HTTPSRequestsConnectionClass")));
    }
    py::tuple classes = m.attr("_DeadlineConnections");
    pyx::attr("github.Requester", "Requester")
        .attr("injectConnectionClasses")(classes[0], classes[1]);
}

py::object open_client(py::object token, py::object github_api_url) {
    py::object github = pyx::imp("github");
    py::dict kw("auth"_a = github.attr("Auth").attr("Token")(token));
    // PyGithub spaces its requests out to respect GitHub's rate limits; the local stand-in of
    // the tests needs no such pause.
    if (auto pause = pyx::read(pyx::settings::GITHUB_REQUEST_INTERVAL)) {
        kw["seconds_between_requests"] = *pause;
        kw["seconds_between_writes"] = *pause;
    }
    if (!github_api_url.is_none() && pyx::truthy(github_api_url)) kw["base_url"] = github_api_url;
    hold_to_deadline();
    return github.attr("Github")(**kw);
}

void init(py::object self, py::object token, py::object config, py::object event,
          py::object github_api_url, py::object client, py::object dialect) {
    self.attr("_token") = token;
    self.attr("_dialect") = dialect;
    self.attr("_client") = client.is_none() ? open_client(token, github_api_url) : client;
    self.attr("_event") = event.is_none() ? github_models::event_from_env() : event;
    py::object info = self.attr("_event").attr("pull_request_info");
    // With the dialect known, a CI schema name that cannot be a schema there is refused before
    // any request.
    if (!dialect.is_none()) checks::slim_ci::check_ci_schema(ci_schema(self), dialect);
    // Newer PyGithub releases prefer a lazy client to the `lazy` argument; the argument still
    // works on every release in range. Objects reached from a lazy repository are lazy too: the
    // pull request and its issue are fetched here (`complete`), so a pull request that cannot be
    // read fails the bot's construction, before any check run.
    py::object repo = pyx::with_context(pyx::attr("warnings", "catch_warnings")(), [&]() {
        pyx::attr("warnings", "simplefilter")("ignore",
                                              pyx::attr("builtins", "DeprecationWarning"));
        return self.attr("_client").attr("get_repo")(info.attr("full_repo_path"), "lazy"_a = true);
    });
    self.attr("_repo") = repo;
    self.attr("_pull_request") = repo.attr("get_pull")(info.attr("pr_number")).attr("complete")();
    self.attr("_issue") = repo.attr("get_issue")(info.attr("pr_number")).attr("complete")();
    self.attr("config") = config;
    self.attr("queued_ci_steps") = py::list();
    py::setattr(self, CREATING_SLOT, py::none());
}

// Edits the first comment that the bot itself wrote (body opens with HEADER and its author is the
// bot's login), or creates one.
void create_or_update_comment(py::object self, py::object contents) {
    py::str body = base::fit_text(py::str(HEADER) + py::str(contents), MAX_COMMENT_BODY_LENGTH);
    py::object login = pyx::read(pyx::settings::GITHUB_BOT_LOGIN);
    py::object issue = self.attr("_issue");
    for (auto comment : issue.attr("get_comments")()) {
        py::object text = comment.attr("body");
        if (text.is_none() || !pyx::truthy(text.attr("startswith")(HEADER))) continue;
        py::object user = comment.attr("user");
        if (user.is_none() || !py::object(user.attr("login")).equal(login)) continue;
        comment.attr("edit")(body);
        return;
    }
    issue.attr("create_comment")(body);
}

// The input names that a step's `run` takes: the kind's `run_inputs`, or the parameters of a
// `run` written in Python.
py::set run_input_names(py::object step) {
    py::set names;
    py::object run = step.attr("run");
    py::object func = py::getattr(run, "__func__", run);
    py::object inspect = pyx::imp("inspect");
    if (pyx::truthy(inspect.attr("isfunction")(func))) {
        py::object params = inspect.attr("signature")(run).attr("parameters");
        for (auto n : params) names.add(n);
    } else {
        for (auto n : py::getattr(step, "run_inputs", py::tuple())) names.add(n);
    }
    return names;
}

// Whether `e` is GitHub's refusal to change a check run that another GitHub App made.
bool refused_as_another_apps(py::error_already_set& e) {
    return e.matches(pyx::attr("github", "GithubException")) &&
           py::getattr(e.value(), "status", py::none()).equal(py::int_(403));
}

// Completes the step's check run as cancelled; a failure is logged and does not hide the error
// that stopped the steps. A run that may be another app's (`maybe_another_apps`) and that GitHub
// refuses to change is not ours: it is left as it is, without a word.
void cancel_check_run(py::handle step, bool maybe_another_apps = false) {
    try {
        base::complete(step, CheckConclusion::CANCELLED);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (maybe_another_apps && refused_as_another_apps(e)) return;
        lib::logger::shared_logger().attr("error")("Could not cancel the check run of " +
                                                   pyx::str(step.attr("name")) + ": " +
                                                   pyx::str(e.value()));
    }
}

// The id of the GitHub App that made a check run (GitHub names the app behind the token that
// created it), or None.
py::object app_id_of(py::handle check_run) {
    py::object app = check_run.attr("app");
    return app.is_none() ? app : py::object(app.attr("id"));
}

// The check runs that GitHub made for `step` although the bot never got the answer to their
// creation, each completed as cancelled: those on the head commit with the step's name that are
// not completed, not held by another step, and made by this bot's app (the maker of the runs
// whose creation was answered; where no answer came at all, GitHub itself refuses to change
// another app's run). GitHub's own listing of a commit's check runs finds them.
void cancel_unanswered_check_runs(py::object self, py::object step) {
    py::object app_id = py::none();
    py::set held;
    for (auto queued : self.attr("queued_ci_steps")) {
        py::object run = queued.attr("check_run");
        if (run.is_none()) continue;
        held.add(run.attr("id"));
        if (app_id.is_none()) app_id = app_id_of(run);
    }
    py::object head_sha = self.attr("_pull_request").attr("head").attr("sha");
    py::object completed = github_models::member(CheckStatus::COMPLETED);
    py::list found(self.attr("_repo").attr("get_commit")(head_sha).attr("get_check_runs")(
        "check_name"_a = step.attr("name"), "filter"_a = "all"));
    for (auto run : found) {
        if (held.contains(run.attr("id")) || py::object(run.attr("status")).equal(completed))
            continue;
        if (!app_id.is_none() && !app_id_of(run).equal(app_id)) continue;
        step.attr("register_check_run")(run);
        cancel_check_run(step, app_id.is_none());
    }
}

// Completes as cancelled every check run whose step did not complete it (queued, or in progress
// when the step was interrupted), and any that GitHub made for a creation whose answer never
// came; a failure here is logged and does not hide the error that stopped the steps.
void cancel_open_check_runs(py::object self) {
    for (auto step : py::list(self.attr("queued_ci_steps"))) {
        if (base::completed(step) || step.attr("check_run").is_none()) continue;
        cancel_check_run(step);
    }
    py::object creating = py::getattr(self, CREATING_SLOT, py::none());
    if (creating.is_none()) return;
    py::setattr(self, CREATING_SLOT, py::none());
    try {
        cancel_unanswered_check_runs(self, creating);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        lib::logger::shared_logger().attr("error")(
            "Could not look for the check run of " + pyx::str(creating.attr("name")) +
            ", whose creation GitHub did not answer: " + pyx::str(e.value()));
    }
}

// The first pass of run_steps: one step of each kind, its check run queued on the head commit.
void queue_steps(py::object self) {
    py::object head_sha = self.attr("_pull_request").attr("head").attr("sha");
    py::object queued = self.attr("queued_ci_steps");
    for (auto kind : self.attr("config").attr("steps")) {
        py::object step = kind();
        py::setattr(self, CREATING_SLOT, step);
        py::object check_run = self.attr("_repo").attr("create_check_run")(
            "name"_a = step.attr("name"), "head_sha"_a = head_sha,
            "status"_a = github_models::member(CheckStatus::QUEUED));
        step.attr("register_check_run")(check_run);
        queued.attr("append")(step);
        py::setattr(self, CREATING_SLOT, py::none());
    }
}

}  // namespace

// "morvalink_ci_" and the pull request's id with "-" and "." turned into "_". GitHub names hold
// letters, digits, "-", "_" and "."; anything else is refused here, before it reaches SQL. With
// the warehouse's dialect known, a name longer than the dialect allows is shortened to fit, the
// same way on every read (the build and the drop use the one name).
py::str ci_schema(py::object self) {
    std::string id = pyx::str(self.attr("_event").attr("pull_request_info").attr("pr_id"));
    for (auto& c : id)
        if (c == '-' || c == '.') c = '_';
    for (unsigned char c : id)
        if (!(std::isalnum(c) && c < 128) && c != '_')
            pyx::raise(PyExc_ValueError,
                       "The pull request's owner and repository give the schema "
                       "name morvalink_ci_" +
                           id +
                           ", which holds characters other than letters, "
                           "digits and '_'");
    py::str name("morvalink_ci_" + id);
    py::object dialect = py::getattr(self, "_dialect", py::none());
    if (dialect.is_none()) return name;
    return checks::slim_ci::fit_ci_schema(name, dialect);
}

void run_steps(py::object self, py::kwargs inputs) {
    try {
        queue_steps(self);
        py::dict named;
        for (auto item : inputs) named[item.first] = item.second;
        named["ci_schema"] = ci_schema(self);
        for (auto step : py::list(self.attr("queued_ci_steps"))) {
            py::set accepted = run_input_names(py::reinterpret_borrow<py::object>(step));
            py::dict kw;
            for (auto item : named)
                if (accepted.contains(item.first)) kw[item.first] = item.second;
            step.attr("run")(**kw);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) && !e.matches(PyExc_KeyboardInterrupt)) throw;
        // The error, or the interruption, goes on unchanged once the check runs left open are
        // closed: none stays queued or in progress on the pull request.
        cancel_open_check_runs(self);
        throw;
    }
}

py::object ci_config(py::list steps) {
    return pyx::attr(MODULE, "CIConfig")(steps);
}

py::object new_bot(py::object token, py::object github_api_url, py::object config,
                   py::object dialect) {
    return pyx::attr(MODULE, "GithubCIBot")("token"_a = token, "github_api_url"_a = github_api_url,
                                            "config"_a = config, "dialect"_a = dialect);
}

}  // namespace morvalink::cli::ci::github_bot

MORVALINK_MODULE(cli_ci_github_bot, m) {
    using namespace morvalink::cli::ci::github_bot;
    m.attr("HEADER") = py::str(HEADER);
    m.attr("MAX_COMMENT_BODY_LENGTH") = MAX_COMMENT_BODY_LENGTH;
    pyx::record_class(m, "CIConfig", {{"steps"}}, "The kinds of CI step to run, in run order.");
    pyx::plain_class(
        m, "GithubCIBot",
        {{"__init__", pyx::method(py::cpp_function(
                          &init, py::arg("self"), py::arg("token"), py::arg("config"),
                          py::arg("event") = py::none(), py::arg("github_api_url") = py::none(),
                          py::arg("client") = py::none(), py::arg("dialect") = py::none()))},
         {"ci_schema", pyx::property(py::cpp_function(&ci_schema))},
         {"create_or_update_comment",
          pyx::method(
              py::cpp_function(&create_or_update_comment, py::arg("self"), py::arg("contents")))},
         {"run_steps", pyx::method(py::cpp_function(&run_steps, py::arg("self")))}},
        "Runs the CI steps of one pull request, each on its own check run, and keeps the "
        "pull request's comment up to date.");
}
