// Tables rendered as one line of HTML, with line breaks inside cells kept as <br>.
#include "morvalink/cli/utils/dataframes.hpp"

namespace py = pybind11;

namespace morvalink::cli::utils::dataframes {

// Replaces every newline inside the text cells of df, in place.
void fix_multiline_df_cells(py::object df, bool html) {
    const char* replacement = html ? "<br>" : "<br />";
    df.attr("replace")("\\n", replacement, "regex"_a = true, "inplace"_a = true);
}

namespace {

// The text form of one cell of a text column: a text as it is, anything else as pandas writes
// it. pandas' own writer turns a carriage return or tab inside a text into the two characters
// "\r" or "\t", which would then show up literally in the pull-request comment.
py::object cell_text(py::object value) {
    if (PyUnicode_Check(value.ptr())) return value;
    py::tuple escapes = py::make_tuple("\t", "\r", "\n");
    return pyx::attr("pandas.io.formats.printing", "pprint_thing")(value,
                                                                   "escape_chars"_a = escapes);
}

// One formatter per column: `cell_text` for the columns that hold only texts (missing values
// aside), pandas' own (None) for every other column, so numbers keep pandas' form.
py::list column_formatters(py::object df) {
    py::object is_string = pyx::attr("pandas.api.types", "is_string_dtype");
    py::cpp_function text(&cell_text, py::arg("value"));
    py::object columns = df.attr("iloc");
    py::list formatters;
    Py_ssize_t count = py::len(df.attr("columns"));
    for (Py_ssize_t i = 0; i < count; ++i) {
        // Given the column itself, pandas checks that every present value is a text.
        bool texts = pyx::truthy(is_string(columns[py::make_tuple(py::slice(), i)]));
        formatters.append(texts ? py::object(text) : py::object(py::none()));
    }
    return formatters;
}

}  // namespace

py::object generate_html_table(py::object df, bool index) {
    fix_multiline_df_cells(df, true);
    py::object rendered =
        df.attr("to_html")("na_rep"_a = " ", "border"_a = 0, "index"_a = index, "escape"_a = false,
                           "formatters"_a = column_formatters(df));
    py::list lines;
    for (auto line : rendered.attr("splitlines")()) lines.append(line.attr("strip")());
    return py::str("").attr("join")(lines);
}

}  // namespace morvalink::cli::utils::dataframes

MORVALINK_MODULE(cli_utils_dataframes, m) {
    using namespace morvalink::cli::utils::dataframes;
    m.def("fix_multiline_df_cells", &fix_multiline_df_cells, py::arg("df"),
          py::arg("html") = false);
    m.def("generate_html_table", &generate_html_table, py::arg("df"), py::arg("index") = false,
          "The table as one line of HTML (newlines in cells become <br>; df is changed).");
}
