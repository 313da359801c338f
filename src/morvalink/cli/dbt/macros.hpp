// The C++ API of morvalink.cli.dbt.macros: SQL that is not a model run through a generated dbt
// macro, the two macro templates, and the text that generated macros carry into Jinja unchanged
// (raw blocks and string literals).
#pragma once

#include <cstdio>
#include <string>

#include "pyx/pyx.hpp"

namespace morvalink::cli::dbt {
namespace py = pybind11;

// The templates of generated macros (the module morvalink.cli.dbt.templates holds them). In
// QUERY_PREVIEW_TEMPLATE the contents are SQL and stand in a raw block, so that dbt's Jinja passes
// them to the warehouse exactly as given (the macro generator escapes what could end the block),
// and the query's rows are written as JSON to the result file; in BASIC_MACRO_TEMPLATE the
// contents are Jinja statements and are rendered.
inline constexpr const char* BASIC_MACRO_TEMPLATE =
    "{% macro <macro_name>() %}\n<macro_contents>\n{% endmacro %}";
inline constexpr const char* QUERY_PREVIEW_TEMPLATE =
    "{% macro <macro_name>() %}\n"
    "{% set preview %}\n"
    "{% raw %}<macro_contents>{% endraw %}\n"
    "{% endset %}\n"
    "{% set results = run_query(preview) %}\n"
    "{{ results.to_json('<save_path>') }}\n"
    "{% endmacro %}";

// Runs `macro_contents` through a temporary dbt macro, `macro_template` filled in and named
// `macro_name_prefix`_<clock reading in nanoseconds>, in the file `macro_file_prefix`_<same>
// ".morvalink.sql" of the project's macro directory, with dbt's run-operation through the project.
// With `save_path`, `save_file_prefix` and `save_file_suffix` the macro's result file is
// `save_file_prefix`_<same>.`save_file_suffix` in that folder (relative to the project root). Both
// files are gone when the call returns, however it ends. Returns (dbt's output text, the result
// file's text, or None when the macro wrote none).
py::tuple generate_and_execute_macro(py::object proj, py::str macro_name_prefix,
                                     py::str macro_file_prefix, py::str macro_template,
                                     py::str macro_contents, py::object save_path = py::none(),
                                     py::object save_file_prefix = py::none(),
                                     py::object save_file_suffix = py::none(),
                                     py::object write_json = py::bool_(false),
                                     py::object macro_args = py::none(),
                                     py::object dbt_cache = py::bool_(false));

// The query macro of the warehouse checks: `sql` run with QUERY_PREVIEW_TEMPLATE, the macro and
// its file named from `prefix`, the rows written as JSON into `save_path` under `save_prefix`.
// Returns what generate_and_execute_macro returns.
inline py::tuple run_query_macro(py::object proj, const char* prefix, const std::string& sql,
                                 py::object save_path, const char* save_prefix) {
    return generate_and_execute_macro(proj, py::str(prefix), py::str(prefix),
                                      py::str(QUERY_PREVIEW_TEMPLATE), py::str(sql), save_path,
                                      py::str(save_prefix), py::str("json"));
}

// `text` as the inside of a Jinja raw block ("{% raw %}" ... "{% endraw %}"), rendered verbatim.
// Only a "{%" can start the tag that ends a raw block, so each one is split: the raw block is
// closed after its "{" and reopened before its "%", which renders the same two characters.
inline std::string raw_block_body(const std::string& text) {
    static const std::string split = "{{% endraw %}{% raw %}%";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '%') {
            out += split;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// `text` wrapped in a Jinja raw block.
inline std::string raw_block(const std::string& text) {
    return "{% raw %}" + raw_block_body(text) + "{% endraw %}";
}

// The inside of a single-quoted Jinja string literal that evaluates to `text` (UTF-8): Jinja
// reads string literals with Python's unicode-escape rules, so backslashes, quotes and control
// characters are written as escapes and every other character as it is.
inline std::string jinja_single_quoted_body(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 2);
    for (unsigned char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\'':
                out += "\\'";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[5];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

}  // namespace morvalink::cli::dbt
