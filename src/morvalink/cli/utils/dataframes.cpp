// Tables rendered as one line of HTML, with line breaks inside cells kept as <br>.
#include "pyx/pyx.hpp"

namespace py = pybind11;

namespace morvalink::cli::utils::dataframes {

// Replaces every newline inside the text cells of df, in place.
void fix_multiline_df_cells(py::object df, bool html) {
    const char* replacement = html ? "<br>" : "<br />";
    df.attr("replace")("\\n", replacement, "regex"_a = true, "inplace"_a = true);
}

py::object generate_html_table(py::object df, bool index) {
    pyx::attr("morvalink.cli.utils.dataframes", "fix_multiline_df_cells")(df, "html"_a = true);
    py::object rendered =
        df.attr("to_html")("na_rep"_a = " ", "border"_a = 0, "index"_a = index, "escape"_a = false);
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
