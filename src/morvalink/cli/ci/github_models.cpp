// GitHub's vocabulary for the CI run: the Actions event, the pull request it names and the
// check-run statuses and conclusions.
#include "morvalink/cli/ci/github_models.hpp"

#include <cctype>
#include <string>
#include <vector>

#include "pyx/classes.hpp"
#include "pyx/lib.hpp"
#include "pyx/settings.hpp"

namespace morvalink::cli::ci::github_models {
namespace py = pybind11;
using pyx::classmethod;
using pyx::Members;
using pyx::property;
using pyx::subclass;

namespace {

// Defines a Python module that reads the GitHub Actions event and names the statuses GitHub check
// runs use. The event file is read as UTF-8 JSON and wrapped in GithubEvent, whose predicates tell
// a review, a comment or a pull-request event apart from the payload keys. pull_request_url takes
// the URL from the payload section of that kind, and PullRequestInfo parses it into owner,
// repository and number. The result is cached on the event. C++ callers reach the enumerations
// through member(), which indexes the name tables by the ordinal of the C++ enum.
const char* MODULE = "morvalink.cli.ci.github_models";

// The member names of the two enumerations, in the order of the C++ enumerations.
const std::vector<std::string> STATUS_NAMES = {"QUEUED", "IN_PROGRESS", "COMPLETED"};
// member() indexes these two tables by static_cast<int> of the C++ enumerator, so their order must
// match the enum declarations in github_models.hpp entry for entry.
const std::vector<std::string> CONCLUSION_NAMES = {
    "SUCCESS", "FAILURE", "NEUTRAL", "CANCELLED", "TIMED_OUT", "ACTION_REQUIRED", "SKIPPED"};

// The class is looked up in the module at call time. This lets the functions below reach classes
// that MORVALINK_MODULE defines after these functions are compiled.
py::object module_attr(const char* name) {
    return pyx::attr(MODULE, name);
}

// A payload value counts as set when its key is present and its value is truthy.
bool is_set(py::handle mapping, const char* key) {
    // dict.get returns None for a missing key, so a missing key and an empty or false value both
    // count as unset.
    return pyx::truthy(mapping.attr("get")(key));
}

std::string wrong_count(std::size_t pieces) {
    return "A pull request url has 8 parts separated by '/' (scheme, '', host, 'repos', owner, "
           "repository, 'pulls', number), or 10 with an '/api/v3' prefix before 'repos'; got " +
           std::to_string(pieces);
}

// owner, repository and number from `https://HOST/repos/OWNER/REPO/pulls/N`; GitHub Enterprise
// addresses carry `/api/v3` before `repos`.
py::object create_from_pull_request_url(py::object cls, py::object url) {
    py::list pieces = url.attr("split")("/");
    std::size_t n = py::len(pieces);
    std::size_t offset = 0;
    if (n == 10 && pyx::str(pieces[3]) == "api" && pyx::str(pieces[4]) == "v3" &&
        pyx::str(pieces[5]) == "repos")
        offset = 2;
    else if (n != 8)
        pyx::raise(PyExc_ValueError, wrong_count(n));
    // Python's int() parses the last piece, so a non-numeric number raises ValueError here.
    py::object number = pyx::lib::int_type()(pieces[7 + offset]);
    return cls("owner"_a = pieces[4 + offset], "repo"_a = pieces[5 + offset],
               "pr_number"_a = number);
}

// pydantic builds its fields from `__annotations__`, so the three fields are validated as str, str
// and int when the class is constructed with keyword arguments.
void define_pull_request_info(py::module_& m) {
    py::object builtins = py::module_::import("builtins");
    py::dict annotations;
    annotations["owner"] = builtins.attr("str");
    annotations["repo"] = builtins.attr("str");
    annotations["pr_number"] = builtins.attr("int");
    Members members = {
        {"__annotations__", annotations},
        {"full_repo_path", property(py::cpp_function([](py::object self) {
             // For owner "o" and repo "r", this gives "o/r".
             return py::str(pyx::str(self.attr("owner")) + "/" + pyx::str(self.attr("repo")));
         }))},
        {"pr_id", property(py::cpp_function([](py::object self) {
             // For owner "o", repo "r" and number 5, this gives "o_r_5".
             return py::str(pyx::str(self.attr("owner")) + "_" + pyx::str(self.attr("repo")) + "_" +
                            pyx::str(self.attr("pr_number")));
         }))},
        {"create_from_pull_request_url",
         classmethod(py::cpp_function(&create_from_pull_request_url, py::arg("cls"),
                                      py::arg("pull_request_url")))},
    };
    subclass(m, "PullRequestInfo", py::make_tuple(pyx::attr("pydantic", "BaseModel")), members,
             "The identity of one pull request: owner, repository and number.");
}

// ---- GithubEvent ------------------------------------------------------------------------------

bool is_review(py::object self) {
    return is_set(self.attr("payload"), "review");
}
bool is_pull_request(py::object self) {
    return is_set(self.attr("payload"), "pull_request");
}
bool is_comment(py::object self) {
    py::object payload = self.attr("payload");
    if (!is_set(payload, "comment")) return false;
    return is_set(payload["comment"], "body");
}
bool is_comment_added(py::object self) {
    if (!is_comment(self)) return false;
    // A comment payload without an "action" key gives None, which is not "deleted", so it counts
    // as added.
    return !self.attr("payload").attr("get")("action").equal(py::str("deleted"));
}
bool is_pull_request_closed(py::object self) {
    if (!is_pull_request(self)) return false;
    return self.attr("payload").attr("get")("action").equal(py::str("closed"));
}

py::object pull_request_url(py::object self) {
    py::object p = self.attr("payload");
    // The order of the tests matters. A payload that has both a review and a pull_request takes
    // the review's URL, and one with a comment takes the issue's URL, before the pull_request
    // branch is reached.
    if (is_review(self)) return p["review"]["pull_request_url"];
    if (is_comment(self)) return p["issue"]["pull_request"]["url"];
    if (is_pull_request(self)) return p["pull_request"]["_links"]["self"]["href"];
    pyx::raise(PyExc_Exception, "Unable to determine pull request url");
}

py::object pull_request_info(py::object self) {
    py::object cached = self.attr("_pull_request_info");
    // The parsed info is stored on the event after the first access, so the URL is parsed once and
    // later reads return the same object.
    if (!cached.is_none()) return cached;
    py::object info =
        module_attr("PullRequestInfo").attr("create_from_pull_request_url")(pull_request_url(self));
    self.attr("_pull_request_info") = info;
    return info;
}

py::object pull_request_comment_body(py::object self) {
    // None both for events that are not comments and for deleted comments.
    if (!is_comment_added(self)) return py::none();
    return self.attr("payload")["comment"]["body"];
}

// The event file is JSON in UTF-8, whatever the platform's default encoding.
py::object from_path(py::object cls, py::object path) {
    py::object text = pyx::lib::path_cls()(path).attr("read_text")("encoding"_a = "utf-8");
    // from_path goes through from_obj, which calls the class with the decoded JSON as its payload.
    return cls.attr("from_obj")(pyx::lib::json_loads()(text));
}

void define_github_event(py::module_& m) {
    // Wraps a C++ predicate as a read-only Python property.
    auto bool_property = [](bool (*fn)(py::object)) {
        return property(py::cpp_function([fn](py::object self) { return fn(self); }));
    };
    pyx::plain_class(
        m, "GithubEvent",
        {{"__init__", pyx::method(py::cpp_function(
                          [](py::object self, py::object payload) {
                              self.attr("payload") = payload;
                              // pull_request_info reads this attribute without a default, so it
                              // must exist from construction on.
                              self.attr("_pull_request_info") = py::none();
                          },
                          py::arg("self"), py::arg("payload")))},
         {"from_obj",
          classmethod(py::cpp_function([](py::object cls, py::object obj) { return cls(obj); },
                                       py::arg("cls"), py::arg("obj")))},
         {"from_path", classmethod(py::cpp_function(&from_path, py::arg("cls"), py::arg("path")))},
         {"from_env", classmethod(py::cpp_function(
                          [](py::object cls) {
                              // The path comes from the GITHUB_EVENT_PATH setting.
                              return cls.attr("from_path")(
                                  pyx::read(pyx::settings::GITHUB_EVENT_PATH));
                          },
                          py::arg("cls")))},
         {"is_review", bool_property(&is_review)},
         {"is_comment", bool_property(&is_comment)},
         {"is_comment_added", bool_property(&is_comment_added)},
         {"is_pull_request", bool_property(&is_pull_request)},
         {"is_pull_request_closed", bool_property(&is_pull_request_closed)},
         {"pull_request_url", property(py::cpp_function(&pull_request_url))},
         {"pull_request_info", property(py::cpp_function(&pull_request_info))},
         {"pull_request_comment_body", property(py::cpp_function(&pull_request_comment_body))}},
        "The GitHub Actions event that started the run.");
}

// A str enum whose members carry one `is_<value>` predicate per member.
void status_enum(py::module_& m, const char* name, const std::vector<std::string>& names) {
    // Each member's value is its lower-cased name, and its predicate is named after that value.
    // "IN_PROGRESS" gives the value "in_progress" and the property is_in_progress.
    std::vector<std::pair<std::string, std::string>> members;
    for (const auto& n : names) {
        std::string value = n;
        for (auto& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        members.emplace_back(n, value);
    }
    py::object cls = pyx::str_enum(m, name, members);
    for (const auto& [member, value] : members) {
        // Each lambda captures its own member and tests identity, so
        // `GithubCheckStatus.QUEUED.is_queued` is True and is_completed on it is False.
        py::object target = cls.attr(member.c_str());
        py::setattr(
            cls, ("is_" + value).c_str(),
            property(py::cpp_function([target](py::object self) { return self.is(target); })));
    }
}

}  // namespace

// Indexes STATUS_NAMES by the enumerator's ordinal. COMPLETED, ordinal 2, gives the member named
// "COMPLETED".
py::object member(CheckStatus status) {
    return module_attr("GithubCheckStatus").attr(STATUS_NAMES[static_cast<int>(status)].c_str());
}

py::object member(CheckConclusion conclusion) {
    return module_attr("GithubCheckConclusion")
        .attr(CONCLUSION_NAMES[static_cast<int>(conclusion)].c_str());
}

py::object event_from_env() {
    return module_attr("GithubEvent").attr("from_env")();
}

}  // namespace morvalink::cli::ci::github_models

// The enumerations must be defined here before any C++ caller uses member(). GithubEvent finds
// PullRequestInfo only when it is called, so those two may come in either order.
MORVALINK_MODULE(cli_ci_github_models, m) {
    using namespace morvalink::cli::ci::github_models;
    define_pull_request_info(m);
    define_github_event(m);
    // TestFailure is a plain subclass of Exception with no members of its own.
    py::exception<void>(m, "TestFailure", PyExc_Exception);
    status_enum(m, "GithubCheckStatus", STATUS_NAMES);
    status_enum(m, "GithubCheckConclusion", CONCLUSION_NAMES);
    status_enum(
        m, "MergeStateStatus",
        {"BEHIND", "BLOCKED", "CLEAN", "DIRTY", "DRAFT", "HAS_HOOKS", "UNKNOWN", "UNSTABLE"});
}
