// Paths, the scoped working directory, whole-file JSON documents and wrappers that undo file
// changes.
#include "morvalink/cli/utils/files_and_directories.hpp"

#include <string>

#include "pyx/lib.hpp"

namespace py = pybind11;

namespace morvalink::cli::utils::files_and_directories {

namespace {

py::object os() {
    return pyx::imp("os");
}

// The import name under which cd finds _WorkingDirectory and under which wrappers are made.
const char* const MODULE = "morvalink.cli.utils.files_and_directories";
// The attribute of a wrapper (and of its decorator) that holds the watched path.
const char* const WATCHED = "_morvalink_watched";

// A wrapped operation that keeps the name and documentation of `func`. The body finds `func` as
// the wrapper's `__wrapped__` and the watched path as its WATCHED attribute.
py::object wrap(py::object func, py::object watched, pyx::StateBody body) {
    // An operation without __name__ yields a wrapper named "wrapper".
    std::string name = py::getattr(func, "__name__", py::str("wrapper")).cast<std::string>();
    // The wrapper accepts any positional and keyword arguments; the body receives them packed as
    // kw["args"] and kw["kwargs"], which call_with unpacks.
    py::object wrapper = pyx::make_stateful_callable(
        MODULE, name,
        {{"args", py::object(), py::object(), pyx::Param::VAR_POSITIONAL},
         {"kwargs", py::object(), py::object(), pyx::Param::VAR_KEYWORD}},
        std::move(body), py::dict());
    pyx::update_wrapper(wrapper, func);
    py::setattr(wrapper, WATCHED, watched);
    // inspect.signature follows __wrapped__ to the operation's own signature.
    py::delattr(wrapper, "__signature__");
    return wrapper;
}

// A decorator: called with an operation, it wraps it with `body` around the watched path.
py::object decorator(const char* name, py::object watched, pyx::StateBody body) {
    // The decorator keeps the watched path on itself and hands it to every wrapper it makes, so
    // one decorator applied to several operations watches the same path for each.
    return pyx::make_stateful_callable(
        MODULE, name, {{"func"}},
        [body = std::move(body)](py::handle self, py::kwargs kw) -> py::object {
            return wrap(kw["func"], self.attr(WATCHED), body);
        },
        py::dict(py::arg(WATCHED) = watched));
}

// The wrapped operation's result or exception passes through unchanged.
py::object call_with(py::handle self, py::kwargs& kw) {
    py::tuple args = kw["args"].cast<py::tuple>();
    py::dict kwargs = kw["kwargs"].cast<py::dict>();
    return self.attr("__wrapped__")(*args, **kwargs);
}

}  // namespace

// Home expansion comes first, so "~/a/../b" becomes the home directory joined with "b"; a relative
// path is taken from the current working directory.
py::object adjust_path(py::object path) {
    return pyx::lib::abspath()(pyx::lib::expanduser()(path));
}

py::object escape_path_for_os(py::object path) {
    return path;
}

// ---- cd --------------------------------------------------------------------------------------

struct Scope {};

// Nothing changes until the scope is entered; __enter__ reads newdir from the instance.
py::object cd(py::object newdir) {
    py::object scope = pyx::attr(MODULE, "_WorkingDirectory")();
    scope.attr("newdir") = newdir;
    return scope;
}

// ---- JSON files ------------------------------------------------------------------------------

py::object load_orjson(py::object path) {
    // orjson.loads takes bytes directly, so the file is read without decoding.
    py::object data = pyx::lib::path_cls()(path).attr("read_bytes")();
    return pyx::attr("orjson", "loads")(data);
}

void save_orjson(py::object path, py::object contents) {
    py::bytes data = pyx::attr("orjson", "dumps")(contents);
    pyx::write_bytes_atomically(path, data);
}

// ---- preserved state ---------------------------------------------------------------------------

py::object preserve_file_state(py::object file_path) {
    // The file is read before the operation runs and written back after a normal return.
    return decorator("preserve_file_state", file_path, [](py::handle self, py::kwargs kw) {
        py::object file_path = self.attr(WATCHED);
        py::object saved = py::none();
        if (pyx::lib::exists(file_path)) saved = pyx::read_text(file_path);
        py::object result = call_with(self, kw);
        // A file absent before the call (saved is None) is left as the call made it, and a file
        // removed by the call is not recreated.
        if (pyx::lib::exists(file_path) && !saved.is_none()) {
            py::object current = pyx::read_text(file_path);
            // An unchanged file is not rewritten.
            if (!current.equal(saved)) pyx::write_text(file_path, saved);
        }
        return result;
    });
}

// The whole tree is copied beside the watched directory before the operation and put back
// afterwards, also when the operation raises.
py::object preserve_directory_state(py::object source_dir) {
    return decorator("preserve_directory_state", source_dir, [](py::handle self, py::kwargs kw) {
        py::object source_dir = self.attr(WATCHED);
        py::object shutil = pyx::imp("shutil");
        // The nanosecond stamp gives each call's backup its own name.
        std::string stamp = pyx::str(pyx::attr("time", "time_ns")());
        // The backup lies beside the watched directory, also for a path ending in "/".
        py::object watched = source_dir;
        std::string text = pyx::str(os().attr("fspath")(source_dir));
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        watched = py::str(text);
        py::object backup =
            pyx::lib::path_join()(pyx::lib::dirname()(watched), "morvalink_backup_" + stamp);
        shutil.attr("copytree")(watched, backup);
        // The current tree is deleted first, so files the operation added are gone after
        // restoring.
        auto put_back = [&]() {
            pyx::lib::rmtree()(watched);
            shutil.attr("copytree")(backup, watched);
            pyx::lib::rmtree()(backup);
        };
        return pyx::finally([&]() { return call_with(self, kw); }, put_back);
    });
}

}  // namespace morvalink::cli::utils::files_and_directories

MORVALINK_MODULE(cli_utils_files_and_directories, m) {
    using namespace morvalink::cli::utils::files_and_directories;
    m.def("adjust_path", &adjust_path, py::arg("path"),
          "The absolute, normalised form of path after home-directory expansion.");
    m.def("escape_path_for_os", &escape_path_for_os, py::arg("path"));

    // dynamic_attr lets cd set newdir and __enter__ set saved on each instance.
    py::class_<Scope>(m, "_WorkingDirectory", py::dynamic_attr())
        .def(py::init<>())
        .def("__enter__",
             [](py::object self) {
                 // The directory in force is saved before the change so __exit__ can return to it.
                 self.attr("saved") = pyx::attr("os", "getcwd")();
                 pyx::attr("os", "chdir")(self.attr("newdir"));
                 return py::none();
             })
        .def("__exit__", [](py::object self, py::args) {
            pyx::attr("os", "chdir")(self.attr("saved"));
            return false;
        });
    m.def("cd", &cd, py::arg("newdir"),
          "A scope that makes newdir the working directory and restores the previous one.");

    m.def("load_orjson", &load_orjson, py::arg("path"));
    m.def("save_orjson", &save_orjson, py::arg("path"), py::arg("contents"));
    // Called with a path, it returns a decorator; applying that to an operation gives the guarded
    // wrapper.
    m.def("preserve_file_state", &preserve_file_state, py::arg("file_path"));
    m.def("preserve_directory_state", &preserve_directory_state, py::arg("source_dir"));
}
