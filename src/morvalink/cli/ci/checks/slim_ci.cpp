// Slim CI: the build of a change's modified nodes and their descendants in a schema of their own,
// the verdict from dbt's run results, and the pull-request report built from those results.
#include "morvalink/cli/ci/checks/slim_ci.hpp"

#include <cctype>
#include <string>

#include "morvalink/cli/utils/dataframes.hpp"
#include "morvalink/cli/utils/numbers.hpp"
#include "pyx/lib.hpp"

namespace morvalink::cli::ci::checks::slim_ci {

constexpr const char* MODULE = "morvalink.cli.ci.checks.slim_ci";

constexpr const char* SUCCESS_EMOJI = "&#9989;";
constexpr const char* WARNING_EMOJI = "&#128312;";
constexpr const char* ERROR_EMOJI = "&#10060;";
constexpr const char* FULL_TRUNCATE_MSG = "Not included due to GitHub's character limit.\n";
constexpr const char* PARTIAL_TRUNCATE_MSG =
    "Some portions not included due to GitHub's character limit.";
constexpr const char* TRUNCATE_NOTIFICATION_HELPER = "> [!IMPORTANT]\n > ";

namespace {

// ---- the CI schema name -------------------------------------------------------------------------

struct SchemaRule {
    const char* dialect;
    const char* extra;  // characters allowed besides ASCII letters, digits and "_"
    size_t max_length;
    bool letter_first;
};

// What each warehouse accepts as a schema name the way dbt writes it: BigQuery datasets and
// Databricks schemas hold letters, digits and underscores; Snowflake's schema is unquoted by
// default; the others quote it, so "-" and "." pass there.
const SchemaRule SCHEMA_RULES[] = {
    {"bigquery", "", 1024, false}, {"databricks", "", 255, false}, {"snowflake", "$", 255, true},
    {"postgres", "-.", 63, false}, {"redshift", "-.", 127, false}, {"duckdb", "-.", 255, false},
};

const SchemaRule* rule_of(py::handle dialect) {
    const std::string text = pyx::str(dialect);
    for (const SchemaRule& rule : SCHEMA_RULES)
        if (text == rule.dialect) return &rule;
    return nullptr;
}

// The hexadecimal digits of a name's SHA-256 that stand for the part cut from a long name.
constexpr size_t HASH_DIGITS = 8;

}  // namespace

// The schema name within the dialect's length: a longer one keeps its beginning and ends in "_"
// and the first digits of its full text's SHA-256, so two long names stay apart and one name always
// gives the same result; a name that fits comes back unchanged.
py::str fit_ci_schema(py::str schema, py::object dialect) {
    const SchemaRule* rule = rule_of(dialect);
    const size_t length = py::len(schema);
    if (rule == nullptr || length <= rule->max_length) return schema;
    py::object digest = pyx::attr("hashlib", "sha256")(schema.attr("encode")("utf-8"));
    std::string hash = pyx::str(digest.attr("hexdigest")()).substr(0, HASH_DIGITS);
    py::object head = schema[py::slice(0, rule->max_length - HASH_DIGITS - 1, 1)];
    return py::str(pyx::str(head) + "_" + hash);
}

// Refuses a CI schema name that cannot name a schema of the dialect, before anything runs.
void check_ci_schema(py::object schema, py::object dialect) {
    if (!py::isinstance<py::str>(schema))
        pyx::raise(PyExc_TypeError, "The CI schema name must be a text");
    const std::string name = schema.cast<std::string>();
    const std::string dialect_text = pyx::str(dialect);
    if (name.empty()) pyx::raise(PyExc_ValueError, "The CI schema name is empty");
    if (const SchemaRule* found = rule_of(dialect)) {
        const SchemaRule& rule = *found;
        const std::string extra(rule.extra);
        std::string allowed = "letters, digits, \"_\"";
        for (char c : extra) allowed += std::string(", \"") + c + "\"";
        auto refuse = [&](const std::string& why) {
            pyx::raise(PyExc_ValueError, "Not a valid " + dialect_text + " schema name: " +
                                             pyx::str(py::repr(schema)) + " (" + why + ")");
        };
        if (name.size() > rule.max_length)
            refuse("at most " + std::to_string(rule.max_length) + " characters");
        for (unsigned char c : name) {
            bool ok =
                (c < 128 && std::isalnum(c)) || c == '_' || extra.find(c) != std::string::npos;
            if (!ok) refuse("use only " + allowed);
        }
        if (rule.letter_first &&
            !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
            refuse("begin with a letter or \"_\"");
    }
}

namespace {

// ---- the build ----------------------------------------------------------------------------------

py::list words(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* w : items) out.append(w);
    return out;
}

py::object run_build(py::object after, py::object transition, py::object retry) {
    py::object run = after.attr("run_dbt_command");
    if (py::hasattr(after, "run_results") && pyx::truthy(after.attr("dbt1_6")) &&
        pyx::truthy(retry))
        return run(words({"retry"}), "write_json"_a = true);
    if (pyx::truthy(transition.attr("defer")))
        return run(words({"build", "-s", "state:modified+"}), "write_json"_a = true,
                   "defer"_a = true);
    return run(words({"build"}), "write_json"_a = true);
}

// The build step, run inside the after-project's schema override: retry, the deferred build of
// the modified nodes and their descendants, or a plain build.
py::object build_step(py::args, py::kwargs kw) {
    py::object after = kw["proj"];
    py::object transition = kw["transition"];
    py::object retry = kw["retry"];
    // A target without a "schema" key (dbt-duckdb's is optional) has nothing for the override to
    // replace, and the build would land in the adapter's default schema, over the main branch's
    // relations: the key is added for this build.
    py::object dialect = after.attr("dialect");
    if (pyx::str(dialect) != "bigquery" &&
        !after.attr("get_profile_target")()[py::int_(1)].contains("schema")) {
        py::dict rule("value"_a = kw["ci_schema"], "add_if_missing"_a = true);
        py::dict rules;
        rules["schema"] = rule;
        py::dict table;
        table[dialect] = rules;
        py::cpp_function inner(
            [transition, retry](py::object proj) { return run_build(proj, transition, retry); });
        return project::patch_profile_temporarily(table)(inner)(after);
    }
    return run_build(after, transition, retry);
}

}  // namespace

project::DbtOutcome run_slim_ci(py::object transition, py::object ci_schema, py::object retry) {
    py::object after = transition.attr("after");
    if (!ci_schema.is_none()) check_ci_schema(ci_schema, after.attr("dialect"));
    py::object step = pyx::make_callable(
        MODULE, "_build_step",
        {{"proj"}, {"transition"}, {"ci_schema"}, {"retry", pyx::lib::bool_type()}}, &build_step,
        "One slim CI dbt run of the after-project (retry, deferred build or plain build).");
    py::object wrapped = project::set_schema_temporarily(py::str("ci_schema"))(step);

    // Run results that this build does not write (the seeded ones of the last run, a previous
    // local run's) are set aside afterwards, so nobody reads them as this build's.
    py::object path = after.attr("run_results_path");
    py::object before = pyx::read_bytes_if_file(path);
    py::object outcome = wrapped(after, transition, "ci_schema"_a = ci_schema, "retry"_a = retry);
    if (!before.is_none()) {
        py::object now = pyx::read_bytes_if_file(path);
        if (!now.is_none() && now.equal(before)) {
            py::object dir = pyx::lib::dirname()(path);
            pyx::attr("os", "replace")(path, pyx::lib::path_join()(dir, "run_results.stale.json"));
        }
    }
    after.attr("get_run_results")();
    return project::DbtOutcome::of(outcome);
}

namespace {

py::object run_results_of(py::object transition) {
    py::object results = transition.attr("after").attr("run_results");
    if (results.is_none())
        pyx::raise(PyExc_ValueError, "The slim CI build left no run results to judge");
    return results;
}

bool is_success(py::handle status) {
    return py::isinstance<py::str>(status) &&
           (status.cast<std::string>() == "success" || status.cast<std::string>() == "pass");
}

const char* row_emoji(py::handle status) {
    if (is_success(status)) return SUCCESS_EMOJI;
    if (py::isinstance<py::str>(status)) {
        std::string s = status.cast<std::string>();
        if (s == "fail" || s == "error") return ERROR_EMOJI;
    }
    return WARNING_EMOJI;
}

}  // namespace

bool get_slim_ci_success(py::object transition) {
    bool all = true;
    for (auto entry : run_results_of(transition)[py::str("results")])
        all = is_success(entry[py::str("status")]) && all;  // every entry is read
    return all;
}

namespace {

// ---- the report ---------------------------------------------------------------------------------

// A cell from the project or from dbt, made safe for the HTML table: texts escaped, other
// non-numeric values written as pandas writes them and escaped; numbers, booleans and missing
// values left to pandas.
py::object safe_cell(py::object value) {
    py::object escape = pyx::attr("html", "escape");
    if (value.is_none() || PyBool_Check(value.ptr()) || PyLong_Check(value.ptr()) ||
        PyFloat_Check(value.ptr()))
        return value;
    if (py::isinstance<py::str>(value)) return escape(value);
    return escape(pyx::attr("pandas.io.formats.printing", "pprint_thing")(value));
}

py::object html_table(py::object df, bool index) {
    return utils::dataframes::generate_html_table(df, index);
}

py::object data_frame() {
    return pyx::attr("pandas", "DataFrame");
}

// The summary columns, in order.
const char* const SUMMARY_COLUMNS[] = {" ",       "status",  "type",    "name",
                                       "seconds", "message", "failures"};
// Keys every result must have; the last three are left out of the table.
const char* const RESULT_KEYS[] = {"status",   "unique_id", "execution_time", "message",
                                   "failures", "timing",    "thread_id",      "adapter_response"};

}  // namespace

py::object get_slim_ci_summary_table(py::object transition, py::object include) {
    py::list rows;
    for (auto item : run_results_of(transition)[py::str("results")]) {
        py::object entry = py::reinterpret_borrow<py::object>(item);
        for (const char* key : RESULT_KEYS)  // a missing key raises KeyError
            entry.attr("__getitem__")(key);
        py::object status = entry[py::str("status")];
        py::str unique_id = py::str(entry[py::str("unique_id")]);
        py::list parts = unique_id.attr("split")(".");
        if (py::len(parts) < 3)
            pyx::raise(PyExc_ValueError, "Run result with a unique_id of fewer than three parts: " +
                                             pyx::str(py::repr(unique_id)));
        const char* emoji = row_emoji(status);
        if (!include.contains(emoji)) continue;
        py::list row;
        row.append(emoji);
        row.append(safe_cell(status));
        row.append(safe_cell(parts[0]));
        row.append(safe_cell(parts[2]));
        row.append(utils::numbers::adjusted_round(entry[py::str("execution_time")]));
        row.append(safe_cell(entry[py::str("message")]));
        row.append(safe_cell(entry[py::str("failures")]));
        rows.append(row);
    }
    py::list columns;
    for (const char* c : SUMMARY_COLUMNS) columns.append(c);
    py::object df = data_frame()(rows, "columns"_a = columns);
    return html_table(df, false);
}

py::object slim_ci_details_helper(py::object transition, py::object key, py::object name,
                                  py::object tabular, py::object cur_len) {
    py::object value = run_results_of(transition)[key];
    py::str body;
    if (pyx::truthy(tabular) && py::isinstance<py::list>(value)) {
        // Columns in the order in which their keys first appear.
        py::dict columns;
        for (auto element : value)
            for (auto k : element) columns.attr("setdefault")(k, py::none());
        py::list column_keys = py::list(columns);
        py::list rows;
        for (auto element : value) {
            py::list row;
            for (auto k : column_keys)
                row.append(element.contains(k) ? safe_cell(element[k]) : py::object(py::none()));
            rows.append(row);
        }
        py::list headings;
        for (auto k : column_keys) headings.append(safe_cell(py::str(k)));
        body = html_table(data_frame()(rows, "columns"_a = headings), false);
    } else if (pyx::truthy(tabular)) {
        py::list labels, cells;
        for (auto item : value.attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            labels.append(safe_cell(py::str(pair[0])));
            cells.append(safe_cell(pair[1]));
        }
        py::dict data;
        data["value"] = cells;
        body = html_table(data_frame()(data, "index"_a = labels), true);
    } else {
        body = py::str("```yaml\n" + pyx::str(pyx::lib::json_dumps()(value, "indent"_a = 4)) +
                       "\n```");
    }
    py::object total = cur_len + py::int_(py::len(body));
    if (pyx::checked(
            PyObject_RichCompareBool(total.ptr(), py::int_(MAX_REPORT_PART_LENGTH).ptr(), Py_GT)))
        body = py::str(FULL_TRUNCATE_MSG);
    py::object shown = (!name.is_none() && pyx::truthy(name)) ? name : key;
    shown = pyx::attr("html", "escape")(py::str(shown).attr("capitalize")());
    return py::str("<details><summary>" + pyx::str(shown) + "</summary>\n" + pyx::str(body) +
                   "</details>\n");
}

namespace {

py::object all_emojis() {
    return py::make_tuple(SUCCESS_EMOJI, WARNING_EMOJI, ERROR_EMOJI);
}

}  // namespace

py::object get_slim_ci_summary(py::object transition, py::object append_details) {
    bool success = get_slim_ci_success(transition);
    py::object run_results = run_results_of(transition);
    py::object elapsed =
        utils::numbers::adjusted_round(run_results[py::str("elapsed_time")], py::int_(1));
    std::string report = success ? "> [!Note]\n" : "> [!Warning]\n";
    report += "> - Run " + std::string(success ? "succeeded" : "failed") + " in " +
              pyx::str(elapsed) + " seconds\n\n";
    report += " ### Summary\n";

    py::tuple emojis = all_emojis();
    py::object chosen = py::none();
    for (size_t i = 0; i < 3; ++i) {
        py::list include;
        for (size_t j = i; j < 3; ++j) include.append(emojis[j]);
        std::string table = pyx::str(get_slim_ci_summary_table(transition, include));
        if (i > 0) table += std::string("\n") + TRUNCATE_NOTIFICATION_HELPER + PARTIAL_TRUNCATE_MSG;
        py::str text(table);
        if (static_cast<long>(py::len(text)) <= MAX_REPORT_PART_LENGTH) {
            chosen = text;
            break;
        }
    }
    if (chosen.is_none())
        chosen = py::str(std::string(TRUNCATE_NOTIFICATION_HELPER) + FULL_TRUNCATE_MSG);
    report += pyx::str(chosen);

    if (pyx::truthy(append_details)) {
        report += "\n\n ### Details\n";
        const std::pair<const char*, py::object> sections[] = {
            {"metadata", py::none()},
            {"args", py::str("arguments")},
            {"results", py::str("run results")},
        };
        for (const auto& [key, name] : sections) {
            py::int_ cur_len(py::len(py::str(report)));
            report += pyx::str(
                slim_ci_details_helper(transition, py::str(key), name, py::bool_(true), cur_len));
        }
    }
    return py::str(report);
}

}  // namespace morvalink::cli::ci::checks::slim_ci

MORVALINK_MODULE(cli_ci_checks_slim_ci, m) {
    using namespace morvalink::cli::ci::checks::slim_ci;
    m.attr("SUCCESS_EMOJI") = SUCCESS_EMOJI;
    m.attr("WARNING_EMOJI") = WARNING_EMOJI;
    m.attr("ERROR_EMOJI") = ERROR_EMOJI;
    m.attr("ALL_EMOJIS") = py::list(all_emojis());
    m.attr("MAX_GITHUB_COMMENT_LENGTH") = MAX_REPORT_PART_LENGTH;
    m.attr("FULL_TRUNCATE_MSG") = FULL_TRUNCATE_MSG;
    m.attr("PARTIAL_TRUNCATE_MSG") = PARTIAL_TRUNCATE_MSG;
    m.attr("TRUNCATE_NOTIFICATION_HELPER") = TRUNCATE_NOTIFICATION_HELPER;

    m.def("fit_ci_schema", &fit_ci_schema, py::arg("schema"), py::arg("dialect"),
          "The schema name cut to the dialect's length with a short hash of the full name; a "
          "name that fits is returned unchanged.");
    m.def("check_ci_schema", &check_ci_schema, py::arg("schema"), py::arg("dialect"),
          "Refuses a CI schema name that cannot name a schema of the dialect (ValueError).");
    m.def(
        "run_slim_ci",
        [](py::object transition, py::object ci_schema, py::object retry) {
            return run_slim_ci(transition, ci_schema, retry).to_python();
        },
        py::arg("transition"), py::arg("ci_schema"), py::arg("retry") = true,
        "Builds the change in the CI schema; returns the dbt outcome (stdout, stderr, success).");
    m.def("get_slim_ci_success", &get_slim_ci_success, py::arg("transition"),
          "True when every run result's status is \"success\" or \"pass\".");
    m.def("get_slim_ci_summary", &get_slim_ci_summary, py::arg("transition"),
          py::arg("append_details") = true, "The Markdown report of the slim CI build.");
    m.def("get_slim_ci_summary_table", &get_slim_ci_summary_table, py::arg("transition"),
          py::arg("include") = py::list(all_emojis()), "The summary table as one line of HTML.");
    m.def("slim_ci_details_helper", &slim_ci_details_helper, py::arg("transition"), py::arg("key"),
          py::arg("name") = py::none(), py::arg("tabular") = true,
          py::arg("cur_len") = py::float_(10000000000.0), "One collapsible section of the report.");
}
