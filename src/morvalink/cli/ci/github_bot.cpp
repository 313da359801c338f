// The GitHub CI bot: one pull request, its CI schema, the one comment the bot keeps up to date,
// and the CI steps with one check run each.
#include <cctype>
#include <string>

#include "pyx/classes.hpp"
#include "pyx/signals.hpp"

namespace morvalink::cli::ci::github_bot {
namespace py = pybind11;
using pyx::number_setting;
using pyx::setting;

namespace {

const char* MODELS = "morvalink.cli.ci.github_models";

// Opens every comment the bot writes; how the bot recognises its own comment.
const char* HEADER = "# Morvalink CI \xF0\x9F\x92\xBF\n\n";
// GitHub refuses a comment body longer than this many characters.
const long MAX_GITHUB_COMMENT_LENGTH = 65536;
// The login under which GitHub Actions' token writes comments.
const char* DEFAULT_BOT_LOGIN = "github-actions[bot]";
// Seconds one GitHub request may take in all, the client's retries and their pauses included;
// each connection attempt and each read waits at most as long.
const double DEFAULT_GITHUB_TIMEOUT = 60.0;

double github_timeout() {
    return number_setting("MORVALINK_GITHUB_TIMEOUT", DEFAULT_GITHUB_TIMEOUT);
}

// A connection class of the client whose requests (their retries included) are held to the
// deadline.
py::object deadline_connection_class(py::object base) {
    py::cpp_function getresponse(
        [base](py::object self) -> py::object {
            const double seconds = github_timeout();
            return pyx::with_deadline(
                seconds, [&]() { return base.attr("getresponse")(self); },
                [&]() {
                    pyx::raise(pyx::attr("requests", "Timeout"),
                               "GitHub did not answer in full within " +
                                   pyx::str(py::float_(seconds)) +
                                   " seconds, retries included (MORVALINK_GITHUB_TIMEOUT)");
                });
        },
        py::arg("self"));
    py::dict ns("__module__"_a = "morvalink.cli.ci.github_bot",
                "getresponse"_a = pyx::method(getresponse));
    return pyx::attr("builtins", "type")(py::str(base.attr("__name__")), py::make_tuple(base), ns);
}

// Holds every GitHub request of the process to the deadline: the client's requesters (also the
// ones it derives, e.g. for lazy objects) make their connections from the classes above, each
// request on a connection of its own.
void hold_to_deadline() {
    py::module_ m = py::module_::import("morvalink.cli.ci.github_bot");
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
    double timeout = github_timeout();
    py::dict kw("auth"_a = github.attr("Auth").attr("Token")(token),
                "timeout"_a = py::int_(static_cast<long>(timeout < 1 ? 1 : timeout)));
    // PyGithub spaces its requests out to respect GitHub's rate limits; the local stand-in of
    // the tests needs no such pause.
    py::object pause = setting("MORVALINK_GITHUB_REQUEST_INTERVAL", py::none());
    if (!pause.is_none()) {
        double seconds = number_setting("MORVALINK_GITHUB_REQUEST_INTERVAL", 0);
        kw["seconds_between_requests"] = seconds;
        kw["seconds_between_writes"] = seconds;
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
    self.attr("_event") =
        event.is_none() ? pyx::attr(MODELS, "GithubEvent").attr("from_env")() : event;
    py::object info = self.attr("_event").attr("pull_request_info");
    // With the dialect known, a CI schema name that cannot be a schema there is refused before
    // any request.
    if (!dialect.is_none())
        pyx::attr("morvalink.cli.ci.checks.slim_ci", "check_ci_schema")(self.attr("ci_schema"),
                                                                        dialect);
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
}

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
    return pyx::attr("morvalink.cli.ci.checks.slim_ci", "fit_ci_schema")(name, dialect);
}

// Edits the first comment that the bot itself wrote (body opens with HEADER and its author is the
// bot's login), or creates one.
void create_or_update_comment(py::object self, py::object contents) {
    py::str body(py::str(HEADER) + py::str(contents));
    body = pyx::attr("morvalink.cli.ci.steps.base", "fit_text")(body, MAX_GITHUB_COMMENT_LENGTH);
    py::object login = setting("MORVALINK_GITHUB_BOT_LOGIN", py::str(DEFAULT_BOT_LOGIN));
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

// Completes as cancelled every check run whose step did not complete it (queued, or in progress
// when the step was interrupted); a failure here is logged and does not hide the error that
// stopped the steps.
void cancel_open_check_runs(py::object self) {
    py::object cancelled = pyx::attr(MODELS, "GithubCheckConclusion").attr("CANCELLED");
    py::object completed = pyx::attr(MODELS, "GithubCheckStatus").attr("COMPLETED");
    for (auto step : py::list(self.attr("queued_ci_steps"))) {
        if (pyx::truthy(py::getattr(step, "_completed", py::bool_(false)))) continue;
        py::object run = step.attr("check_run");
        if (run.is_none()) continue;
        try {
            run.attr("edit")("status"_a = completed, "conclusion"_a = cancelled);
            step.attr("_completed") = true;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            pyx::attr("logging", "getLogger")("morvalink.cli.lib.logger")
                .attr("error")("Could not cancel the check run of " + pyx::str(step.attr("name")) +
                               ": " + pyx::str(e.value()));
        }
    }
}

void run_steps(py::object self, py::kwargs inputs) {
    try {
        py::object head_sha = self.attr("_pull_request").attr("head").attr("sha");
        py::object queued = self.attr("queued_ci_steps");
        py::object kinds = self.attr("config").attr("steps");
        for (auto kind : kinds) {
            py::object step = kind();
            py::object check_run = self.attr("_repo").attr("create_check_run")(
                "name"_a = step.attr("name"), "head_sha"_a = head_sha,
                "status"_a = pyx::attr(MODELS, "GithubCheckStatus").attr("QUEUED"));
            step.attr("register_check_run")(check_run);
            queued.attr("append")(step);
        }
        py::dict named;
        for (auto item : inputs) named[item.first] = item.second;
        named["ci_schema"] = self.attr("ci_schema");
        for (auto step : py::list(queued)) {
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

}  // namespace

}  // namespace morvalink::cli::ci::github_bot

MORVALINK_MODULE(cli_ci_github_bot, m) {
    using namespace morvalink::cli::ci::github_bot;
    m.attr("HEADER") = py::str(HEADER);
    m.attr("MAX_GITHUB_COMMENT_LENGTH") = MAX_GITHUB_COMMENT_LENGTH;
    m.attr("DEFAULT_BOT_LOGIN") = DEFAULT_BOT_LOGIN;
    pyx::plain_class(
        m, "CIConfig",
        {{"__init__", pyx::method(py::cpp_function(
                          [](py::object self, py::object steps) { self.attr("steps") = steps; },
                          py::arg("self"), py::arg("steps")))}},
        "The kinds of CI step to run, in run order.");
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
