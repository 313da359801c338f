// Text helpers: the text after a marker, and SQL indented by four blanks.
#include "morvalink/cli/utils/strings.hpp"

namespace py = pybind11;

namespace morvalink::cli::utils::strings {

// The result comes from str.find and a slice from the match's end to the last index. For example,
// "key=val" after "=" gives at 3, from 4, and "val". An empty `text` is found at 0, so the whole
// string comes back.
py::object get_text_after(py::object string, py::object text) {
    Py_ssize_t at = string.attr("find")(text).cast<Py_ssize_t>();
    if (at < 0) return py::str("");
    Py_ssize_t from = at + py::len(text);
    py::object rest =
        py::reinterpret_steal<py::object>(PySequence_GetSlice(string.ptr(), from, PY_SSIZE_T_MAX));
    if (!rest) throw py::error_already_set();
    return rest;
}

py::object indent_sql(py::object sql) {
    if (sql.is_none()) return py::none();
    if (PyUnicode_Check(sql.ptr()) && PyUnicode_GetLength(sql.ptr()) == 0) return py::none();
    py::list lines;
    py::str blanks("    ");
    // splitlines drops every line ending, so "a\r\nb" becomes "    a\n    b", and a trailing
    // newline adds no empty last line.
    for (auto line : sql.attr("splitlines")())
        lines.append(blanks + py::reinterpret_borrow<py::object>(line));
    return py::str("\n").attr("join")(lines);
}

}  // namespace morvalink::cli::utils::strings

MORVALINK_MODULE(cli_utils_strings, m) {
    using namespace morvalink::cli::utils::strings;
    m.def("get_text_after", &get_text_after, py::arg("string"), py::arg("text"));
    m.def("indent_sql", &indent_sql, py::arg("sql"));
}
