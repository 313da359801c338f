// Per-node error records and their kinds, and the SQL context attached to a record.
#include "morvalink/cli/lib/errors.hpp"

#include <utility>
#include <vector>

namespace py = pybind11;

namespace morvalink::cli::lib::errors {

namespace {

// error_type and node_error look up MorvalinkErrorType and MorvalinkCliError in this module by
// attribute at each call.
const char* MODULE = "morvalink.cli.lib.errors";

py::object error_type() {
    return pyx::attr(MODULE, "MorvalinkErrorType");
}

// The members of MorvalinkErrorType (name, value), in the order of Kind.
const std::pair<const char*, const char*> KINDS[] = {{"FILE_NOT_FOUND", "FileNotFoundError"},
                                                     {"DATABASE_ERROR", "DatabaseError"},
                                                     {"OPTIMIZE_ERROR", "OptimizeError"},
                                                     {"PARSE_ERROR", "ParseError"},
                                                     {"CYCLE_ERROR", "CycleError"},
                                                     {"NO_CONTENTS_ERROR", "NoContentsError"},
                                                     {"MISCELLANEOUS_ERROR", "MiscellaneousError"}};

}  // namespace

// The dbt-Jinja SQL formatted by sqlfmt in its default mode; the text unchanged when sqlfmt
// rejects it. Any other failure (the package missing included) propagates.
py::object format_jinja_sql(py::object sql) {
    // Mode and SqlfmtError are resolved outside the try, so a failure to import them propagates
    // instead of being compared with SqlfmtError.
    py::object mode = pyx::attr("sqlfmt.api", "Mode")();
    py::object rejected = pyx::attr("sqlfmt.exception", "SqlfmtError");
    try {
        return pyx::attr("sqlfmt.api", "format_string")(sql, mode);
    } catch (py::error_already_set& e) {
        // SqlfmtError and its subclasses mean sqlfmt rejected the text, which is then returned as
        // given; any other error is rethrown.
        if (e.matches(rejected)) return sql;
        throw;
    }
}

// {"sql": the SQL without blank lines, "adj_rules": the rule names as "[a, b]"}; the empty
// mapping when anything ordinary goes wrong on the way.
py::dict build_sqlglot_context(py::object sql, py::object func_rules, py::object format_sql) {
    try {
        py::list kept;
        // Lines that are empty or only whitespace are dropped: "select 1", "", "  ", "from t"
        // become "select 1\nfrom t", with no trailing newline because splitlines removes it.
        for (auto line : sql.attr("splitlines")()) {
            if (pyx::truthy(line.attr("strip")())) kept.append(line);
        }
        py::object text = py::str("\n").attr("join")(kept);
        // Formatting runs on the text after the blank lines are gone.
        if (pyx::truthy(format_sql)) text = format_jinja_sql(text);
        py::list names;
        for (auto rule : func_rules) names.append(rule.attr("__name__"));
        // The names are JSON-encoded and every double quote is then removed: rules f and g give
        // ["f", "g"], then [f, g]; an empty sequence gives [].
        py::object rules = pyx::json_dumps(names).attr("replace")("\"", "");
        py::dict context;
        context["sql"] = text;
        context["adj_rules"] = rules;
        return context;
    } catch (py::error_already_set& e) {
        // Only Exception subclasses give the empty mapping, and that includes a failure rethrown
        // by format_jinja_sql, such as sqlfmt being missing; KeyboardInterrupt and other
        // BaseException errors still propagate.
        if (!e.matches(PyExc_Exception)) throw;
        return py::dict();
    }
}

py::object kind_member(Kind kind) {
    // KINDS is indexed by the enum's underlying value, so its entries must stay in Kind's
    // declaration order; a new kind needs an entry in both.
    return error_type().attr(KINDS[static_cast<int>(kind)].first);
}

py::object node_error(py::handle node_id, py::handle kind, py::handle msg, py::handle dialect,
                      const std::optional<Context>& context) {
    // The record starts with context None, the constructor's default, and gets one only when
    // `context` is given; node_error never formats the SQL.
    py::object record = pyx::attr(MODULE, "MorvalinkCliError")(node_id, kind, msg, dialect);
    if (context)
        record.attr("context") =
            build_sqlglot_context(context->sql, context->func_rules, py::bool_(false));
    return record;
}

py::dict to_dict(py::object self) {
    py::dict out;
    out["node_id"] = self.attr("node_id");
    // The kind is stored as a member or as its value text; either gives the value text.
    out["type"] = error_type()(self.attr("type")).attr("value");
    out["msg"] = self.attr("msg");
    out["dialect"] = self.attr("dialect");
    // context is None, a dict from build_sqlglot_context, or the empty dict when building that
    // failed.
    out["context"] = self.attr("context");
    return out;
}

}  // namespace morvalink::cli::lib::errors

MORVALINK_MODULE(cli_lib_errors, m) {
    using namespace morvalink::cli::lib::errors;
    // The Python enum is built from KINDS, so its members and their order follow that table.
    std::vector<std::pair<std::string, std::string>> kinds;
    for (const auto& [name, value] : KINDS) kinds.emplace_back(name, value);
    pyx::str_enum(m, "MorvalinkErrorType", kinds);

    m.def("format_jinja_sql", &format_jinja_sql, py::arg("sql"));
    m.def("build_sqlglot_context", &build_sqlglot_context, py::arg("sql"), py::arg("func_rules"),
          py::arg("format_sql") = false);

    pyx::plain_class(
        m, "MorvalinkCliError",
        {{"__init__", pyx::method(py::cpp_function(
                          [](py::object self, py::object node_id, py::object type, py::object msg,
                             py::object dialect, py::object context) {
                              // Fields are stored as given, with no checks; `type` may be a member
                              // or its value text, and to_dict turns either into the text.
                              self.attr("node_id") = node_id;
                              self.attr("type") = type;
                              self.attr("msg") = msg;
                              self.attr("dialect") = dialect;
                              self.attr("context") = context;
                          },
                          py::arg("self"), py::arg("node_id"), py::arg("type"), py::arg("msg"),
                          py::arg("dialect"), py::arg("context") = py::none()))},
         {"to_dict", pyx::method(py::cpp_function(&to_dict, py::arg("self")))},
         {"attach_context",
          pyx::method(py::cpp_function(
              [](py::object self, py::object sql, py::object func_rules, py::object format_sql) {
                  // Replaces any context held before, with the empty dict when building it fails.
                  self.attr("context") = build_sqlglot_context(sql, func_rules, format_sql);
              },
              py::arg("self"), py::arg("sql"), py::arg("func_rules"),
              py::arg("format_sql") = false))},
         // Pickled as the constructor's five arguments (see errors.hpp).
         {"__reduce__", pyx::method(
                            py::cpp_function(
                                [](py::object self) {
                                    // The class is taken from the instance, so a subclass is
                                    // rebuilt as itself as long as its constructor takes these
                                    // five arguments in this order.
                                    return py::make_tuple(
                                        py::type::of(self),
                                        py::make_tuple(self.attr("node_id"), self.attr("type"),
                                                       self.attr("msg"), self.attr("dialect"),
                                                       self.attr("context")));
                                },
                                py::arg("self")))},
         {"__repr__",
          pyx::method(py::cpp_function([](py::object self) { return py::repr(to_dict(self)); },
                                       py::arg("self")))}},
        "A per-node failure: node id, kind, message, dialect and optional SQL context. "
        "Collected in lists and returned, never raised.");
}
