// Runs SQL that is not a model through a temporary dbt macro and dbt's run-operation.
#include "morvalink/cli/dbt/macros.hpp"

#include <string>

#include "pyx/pyx.hpp"

namespace morvalink::cli::dbt {
namespace py = pybind11;

namespace {

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

// Puts `contents` in place of every "<macro_contents>" of `text` in one pass, so nothing inside
// the contents is ever taken for a placeholder. Where the template encloses the placeholder in a
// raw block, the contents are escaped for it and render verbatim.
std::string insert_contents(const std::string& text, const std::string& contents) {
    static const std::string placeholder = "<macro_contents>";
    static const std::string raw_open = "{% raw %}";
    static const std::string raw_close = "{% endraw %}";
    std::string out;
    std::size_t start = 0;
    for (std::size_t pos = text.find(placeholder); pos != std::string::npos;
         pos = text.find(placeholder, start)) {
        out.append(text, start, pos - start);
        bool in_raw = pos >= raw_open.size() &&
                      text.compare(pos - raw_open.size(), raw_open.size(), raw_open) == 0 &&
                      text.compare(pos + placeholder.size(), raw_close.size(), raw_close) == 0;
        out += in_raw ? raw_block_body(contents) : contents;
        start = pos + placeholder.size();
    }
    out.append(text, start, std::string::npos);
    return out;
}

bool present(const py::object& value) {
    return !value.is_none() && pyx::truthy(value);
}

bool exists(const py::object& path) {
    return pyx::truthy(pyx::attr("os.path", "exists")(path));
}

void remove_if_exists(const py::object& path) {
    if (exists(path)) pyx::attr("os", "remove")(path);
}

}  // namespace

// (dbt's output text, the result file's text or None).
py::tuple generate_and_execute_macro(py::object proj, py::str macro_name_prefix,
                                     py::str macro_file_prefix, py::str macro_template,
                                     py::str macro_contents, py::object save_path,
                                     py::object save_file_prefix, py::object save_file_suffix,
                                     py::object write_json, py::object macro_args,
                                     py::object dbt_cache) {
    (void)macro_args;  // the macro takes no arguments
    py::object join = pyx::attr("os.path", "join");
    py::object adjust_path = pyx::attr("morvalink.cli.utils.files_and_directories", "adjust_path");
    py::object makedirs = pyx::attr("os", "makedirs");
    py::object dirname = pyx::attr("os.path", "dirname");

    const std::string moment = pyx::str(pyx::attr("time", "time_ns")());
    const std::string macro_name = std::string(macro_name_prefix) + "_" + moment;
    const std::string macro_file = std::string(macro_file_prefix) + "_" + moment;

    py::object root = proj.attr("dbt_root_path");
    py::object macro_path = adjust_path(join(
        root, py::str(pyx::str(proj.attr("macro_path")) + "/" + macro_file + ".morvalink.sql")));
    makedirs(dirname(macro_path), "exist_ok"_a = true);

    py::object result_path = py::none();
    if (present(save_path) && present(save_file_prefix) && present(save_file_suffix)) {
        std::string name =
            pyx::str(save_file_prefix) + "_" + moment + "." + pyx::str(save_file_suffix);
        result_path = adjust_path(join(root, join(save_path, py::str(name))));
        makedirs(dirname(result_path), "exist_ok"_a = true);
    }

    // Placeholders of the template first, the contents last.
    std::string text = replace_all(std::string(macro_template), "<macro_name>", macro_name);
    if (!result_path.is_none()) {
        py::object escaped = pyx::attr("morvalink.cli.utils.files_and_directories",
                                       "escape_path_for_os")(result_path);
        text = replace_all(text, "<save_path>", jinja_single_quoted_body(pyx::str(escaped)));
    }
    text = insert_contents(text, std::string(macro_contents));

    py::object output;
    py::object result_text = py::none();
    auto cleanup = [&] {
        remove_if_exists(macro_path);
        if (!result_path.is_none()) remove_if_exists(result_path);
    };
    pyx::finally(
        [&]() {
            pyx::write_text(macro_path, py::str(text));
            py::list command;
            command.append("run-operation");
            command.append(py::str(macro_name));
            py::tuple outcome = proj.attr("run_dbt_command")(command, "write_json"_a = write_json,
                                                             "dbt_cache"_a = dbt_cache);
            output = outcome[0];
            if (!result_path.is_none() && exists(result_path))
                result_text = pyx::read_text(result_path);
        },
        cleanup);  // the error goes on to the caller afterwards
    return py::make_tuple(output, result_text);
}

}  // namespace morvalink::cli::dbt

MORVALINK_MODULE(cli_dbt_macros, m) {
    using namespace pybind11;
    m.def("generate_and_execute_macro", &morvalink::cli::dbt::generate_and_execute_macro,
          arg("proj"), arg("macro_name_prefix"), arg("macro_file_prefix"), arg("macro_template"),
          arg("macro_contents"), arg("save_path") = none(), arg("save_file_prefix") = none(),
          arg("save_file_suffix") = none(), arg("write_json") = false, arg("macro_args") = none(),
          arg("dbt_cache") = false,
          "Runs `macro_contents` through a temporary dbt macro with run-operation; returns dbt's "
          "output text and the result file's text (or None).");
}
