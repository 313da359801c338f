// dbt's error banners: recognising them in dbt output and moving a failed run's message to stderr.
#include "morvalink/cli/dbt/errors.hpp"

#include "morvalink/cli/utils/strings.hpp"

namespace py = pybind11;

namespace morvalink::cli::dbt::errors {

namespace {

const char* MODULE = "morvalink.cli.dbt.errors";
// This is the search order. `first_banner` stops at the first hit, so text holding both "Runtime
// Error" and "Database Error" yields the runtime banner.
const char* BANNERS[] = {"RUNTIME", "COMPILATION", "DEPENDENCY", "DATABASE"};

// On a str, `PySequence_Contains` tests for a substring. A result of -1 means a Python error was
// raised, which is rethrown.
bool contains(py::handle text, py::handle banner) {
    int hit = PySequence_Contains(text.ptr(), banner.ptr());
    if (hit < 0) throw py::error_already_set();
    return hit == 1;
}

// The first banner (in the class's order) that `text` contains; empty when there is none.
py::object first_banner(py::handle cls, py::handle text) {
    // The banners are read from `cls` on each call, so a subclass's attribute values take the
    // place of DBTError's.
    for (const char* name : BANNERS) {
        py::object banner = cls.attr(name);
        if (contains(text, banner)) return banner;
    }
    // A null `py::object`, not None. It tests false where the result is checked below.
    return py::object();
}

// The three operations as the class's methods give them, for the banners of `cls`.
bool banner_in(py::object cls, py::object text) {
    // None or empty text returns false without searching.
    if (text.is_none() || !pyx::truthy(text)) return false;
    return static_cast<bool>(first_banner(cls, text));
}

py::object text_after_banner(py::object cls, py::object text) {
    if (text.is_none() || !pyx::truthy(text)) return py::none();
    py::object banner = first_banner(cls, text);
    if (!banner) return py::none();
    // The text and the banner found go to `get_text_after`, and the result is stripped.
    return utils::strings::get_text_after(text, banner).attr("strip")();
}

py::dict adjusted_output(py::object cls, py::object success, py::object stdout_,
                         py::object stderr_) {
    py::dict out;
    out["success"] = success;
    // A success of None counts as a failure.
    bool failed = success.is_none() || !pyx::truthy(success);
    bool no_stderr = stderr_.is_none() || !pyx::truthy(stderr_);
    // The message moves only when all three hold. For example, success False, stderr "" and stdout
    // containing "Compilation Error …" give stdout "" and stderr the stripped text after that
    // banner. A failure without a banner keeps both streams unchanged.
    if (failed && no_stderr && banner_in(cls, stdout_)) {
        out["stdout"] = py::str("");
        out["stderr"] = text_after_banner(cls, stdout_);
    } else {
        out["stdout"] = stdout_;
        out["stderr"] = stderr_;
    }
    return out;
}

}  // namespace

py::object error_class() {
    return pyx::attr(MODULE, "DBTError");
}

bool has_dbt_error(py::object text) {
    return banner_in(error_class(), text);
}

py::object extract_dbt_error(py::object text) {
    return text_after_banner(error_class(), text);
}

py::dict adj_dbt_output(py::object success, py::object stdout_, py::object stderr_) {
    return adjusted_output(error_class(), success, stdout_, stderr_);
}

}  // namespace morvalink::cli::dbt::errors

MORVALINK_MODULE(cli_dbt_errors, m) {
    using namespace morvalink::cli::dbt::errors;
    // Wrapping in `classmethod` passes DBTError, or the subclass it is called on, as `cls`, so the
    // banners are read from that class.
    py::object classmethod = py::module_::import("builtins").attr("classmethod");
    pyx::plain_class(
        m, "DBTError",
        {{"RUNTIME", py::str("Runtime Error")},
         {"COMPILATION", py::str("Compilation Error")},
         {"DEPENDENCY", py::str("Dependency Error")},
         {"DATABASE", py::str("Database Error")},
         {"has_dbt_error",
          classmethod(py::cpp_function(&banner_in, py::arg("cls"), py::arg("text")))},
         {"extract_dbt_error",
          classmethod(py::cpp_function(&text_after_banner, py::arg("cls"), py::arg("text")))},
         {"adj_dbt_output",
          classmethod(py::cpp_function(&adjusted_output, py::arg("cls"), py::arg("success"),
                                       py::arg("stdout"), py::arg("stderr")))}},
        "dbt's error banners, searched in the order Runtime, Compilation, Dependency, Database.");
}
