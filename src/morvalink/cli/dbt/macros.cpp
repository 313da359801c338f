// Runs SQL that is not a model through a temporary dbt macro and dbt's run-operation.
#include "morvalink/cli/dbt/macros.hpp"

#include <string>

#include "morvalink/cli/project.hpp"
#include "morvalink/cli/utils/files_and_directories.hpp"
#include "pyx/lib.hpp"
#include "pyx/supervisor.hpp"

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

void remove_if_exists(const py::object& path) {
    if (pyx::lib::exists(path)) pyx::lib::os_remove()(path);
}

// Creates `path` empty if no file has that name yet; false when one has.
bool reserve(const py::object& path) {
    py::object os = pyx::imp("os");
    py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL");
    try {
        os.attr("close")(os.attr("open")(path, flags, 0644));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileExistsError)) return false;
        throw;
    }
    return true;
}

// Writes the macro beside its final name under a name dbt does not read (".tmp" after a leading
// dot), then links it into place, which fails rather than replace a file of that name: false
// when that name has been taken meanwhile.
bool write_macro(const py::object& macro_path, const std::string& text) {
    py::object os = pyx::imp("os");
    py::object tmp = pyx::hidden_beside(macro_path, "." + pyx::str(os.attr("getpid")()) + ".tmp");
    py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL");
    py::object fd = os.attr("open")(tmp, flags, 0644);
    try {
        os.attr("write")(fd, py::str(text).attr("encode")("utf-8"));
        os.attr("close")(fd);
        fd = py::none();
        os.attr("link")(tmp, macro_path);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileExistsError) && fd.is_none()) {
            pyx::lib::os_remove()(tmp);
            return false;
        }
        if (!fd.is_none()) os.attr("close")(fd);
        remove_if_exists(tmp);
        throw;
    }
    pyx::lib::os_remove()(tmp);
    return true;
}

// Where one generated macro and its result file go: the project's macro directory and, when a
// result is asked for, its folder (both created when missing).
struct MacroPlace {
    py::object macro_dir;
    py::object result_dir;  // None: no result file
    std::string result_prefix, result_suffix;
};

MacroPlace macro_place(py::object proj, py::object save_path, py::object save_file_prefix,
                       py::object save_file_suffix) {
    py::object join = pyx::lib::path_join();
    auto adjust_path = utils::files_and_directories::adjust_path;
    py::object makedirs = pyx::lib::makedirs();
    py::object root = proj.attr("dbt_root_path");
    MacroPlace place{adjust_path(join(root, py::str(pyx::str(proj.attr("macro_path")) + "/"))),
                     py::none(), "", ""};
    makedirs(place.macro_dir, "exist_ok"_a = true);
    if (present(save_path) && present(save_file_prefix) && present(save_file_suffix)) {
        place.result_dir = adjust_path(join(root, save_path));
        makedirs(place.result_dir, "exist_ok"_a = true);
        place.result_prefix = pyx::str(save_file_prefix);
        place.result_suffix = pyx::str(save_file_suffix);
    }
    return place;
}

// One written macro: its name, its file and its result file (None when it writes none).
struct WrittenMacro {
    std::string name;
    py::object path;
    py::object result_path;
};

// Writes the macro under the clock reading that names it and its result file. Both names are
// taken exclusively: the result file is reserved empty, the macro is written under a name dbt
// does not read and linked into place only when whole, so no other dbt run (another worker's, or
// another process's) ever parses half a macro; a name already taken moves on to the next reading.
WrittenMacro write_named_macro(const MacroPlace& place, const std::string& name_prefix,
                               const std::string& file_prefix, const std::string& macro_template,
                               const std::string& contents) {
    py::object join = pyx::lib::path_join();
    while (true) {
        const std::string moment = pyx::str(pyx::attr("time", "time_ns")());
        WrittenMacro macro{
            name_prefix + "_" + moment,
            join(place.macro_dir, py::str(file_prefix + "_" + moment + ".morvalink.sql")),
            py::none()};
        if (pyx::lib::exists(macro.path)) continue;
        if (!place.result_dir.is_none()) {
            macro.result_path = join(place.result_dir, py::str(place.result_prefix + "_" + moment +
                                                               "." + place.result_suffix));
            if (!reserve(macro.result_path)) continue;
        }
        auto drop_result = [&]() {
            if (!macro.result_path.is_none()) remove_if_exists(macro.result_path);
        };
        // From its reservation on, the result file goes with any failure (an interruption
        // included) until the macro is in place.
        const bool written = pyx::on_failure(
            [&]() {
                // Placeholders of the template first, the contents last.
                std::string text = replace_all(macro_template, "<macro_name>", macro.name);
                if (!macro.result_path.is_none()) {
                    py::object escaped =
                        utils::files_and_directories::escape_path_for_os(macro.result_path);
                    text = replace_all(text, "<save_path>",
                                       jinja_single_quoted_body(pyx::str(escaped)));
                }
                return write_macro(macro.path, insert_contents(text, contents));
            },
            drop_result);
        if (written) return macro;
        drop_result();
    }
}

}  // namespace

py::tuple generate_and_execute_macro(py::object proj, py::str macro_name_prefix,
                                     py::str macro_file_prefix, py::str macro_template,
                                     py::str macro_contents, py::object save_path,
                                     py::object save_file_prefix, py::object save_file_suffix,
                                     py::object write_json, py::object macro_args,
                                     py::object dbt_cache) {
    (void)macro_args;  // the macro takes no arguments
    MacroPlace place = macro_place(proj, save_path, save_file_prefix, save_file_suffix);
    WrittenMacro macro = write_named_macro(place, macro_name_prefix, macro_file_prefix,
                                           macro_template, macro_contents);
    // Gone with the run, also where the program's supervisor has to kill a command that never
    // came back from its warehouse.
    pyx::RemovedIfKilled macro_file(pyx::str(macro.path));
    pyx::RemovedIfKilled result_file(macro.result_path.is_none() ? ""
                                                                 : pyx::str(macro.result_path));
    py::object output;
    py::object result_text = py::none();
    pyx::finally(
        [&]() {
            py::list command;
            command.append("run-operation");
            command.append(py::str(macro.name));
            output = project::DbtOutcome::of(
                         proj.attr("run_dbt_command")(command, "write_json"_a = write_json,
                                                      "dbt_cache"_a = dbt_cache))
                         .stdout_text;
            if (!macro.result_path.is_none() && pyx::lib::exists(macro.result_path)) {
                result_text = pyx::read_text(macro.result_path);
                // Still the empty reservation: the macro wrote no result.
                if (!pyx::truthy(result_text)) result_text = py::none();
            }
        },
        [&]() {  // the error goes on to the caller afterwards
            remove_if_exists(macro.path);
            if (!macro.result_path.is_none()) remove_if_exists(macro.result_path);
        });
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
