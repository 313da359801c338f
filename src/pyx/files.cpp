// Scopes and whole-file reads and writes of the glue layer.
#include <string>

#include "pyx/pyx.hpp"

namespace pyx {

py::object with_context(py::handle cm, const std::function<py::object()>& body) {
    py::object exit = cm.attr("__exit__");
    cm.attr("__enter__")();
    // __exit__ sees the error; an error that __exit__ raises replaces it.
    auto suppressed = [&](py::error_already_set& e) {
        py::object value = e.value();
        return truthy(exit(e.type(), value, py::getattr(value, "__traceback__", py::none())));
    };
    py::object result;
    try {
        result = body();
    } catch (py::error_already_set& e) {
        if (suppressed(e)) return py::none();
        throw;
    } catch (const std::exception&) {
        // A C++ failure is a failure for __exit__ too: it sees the Python error pybind11 turns
        // the exception into, and the caller gets that error.
        py::detail::try_translate_exceptions();
        py::error_already_set e;
        if (suppressed(e)) return py::none();
        throw e;
    }
    exit(py::none(), py::none(), py::none());
    return result;
}

namespace {

py::object open_file(py::handle path_or_fd, const char* mode) {
    if (std::string(mode).find('b') != std::string::npos)
        return attr("builtins", "open")(path_or_fd, mode);
    return attr("builtins", "open")(path_or_fd, mode, "encoding"_a = "utf-8");
}

}  // namespace

py::object read_text(py::handle path) {
    py::object f = open_file(path, "r");
    return with_context(f, [&]() { return f.attr("read")(); });
}

void write_text(py::handle path, py::handle text) {
    py::object f = open_file(path, "w");
    with_context(f, [&]() { return f.attr("write")(text); });
}

void write_bytes_atomically(py::handle path, const py::bytes& data, int new_mode) {
    py::object os = imp("os");
    py::object os_path = imp("os.path");
    py::object target = os_path.attr("realpath")(path);
    py::object folder = os_path.attr("dirname")(target);
    py::object base = os_path.attr("basename")(target);
    std::string tmp_name = "." + base.cast<std::string>() + "." + str(os.attr("getpid")()) + "." +
                           str(attr("time", "time_ns")()) + ".tmp";
    py::object tmp = os_path.attr("join")(folder, tmp_name);
    py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL");
    py::object fd = os.attr("open")(tmp, flags, new_mode);
    try {
        py::object f = open_file(fd, "wb");
        with_context(f, [&]() {
            f.attr("write")(data);
            f.attr("flush")();
            return os.attr("fsync")(fd);
        });
        // An existing file keeps its permission bits.
        if (truthy(os_path.attr("exists")(target))) {
            py::object mode = os.attr("stat")(target).attr("st_mode");
            os.attr("chmod")(tmp, attr("stat", "S_IMODE")(mode));
        }
        os.attr("replace")(tmp, target);
    } catch (py::error_already_set&) {
        try {
            os.attr("unlink")(tmp);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
        throw;
    }
}

}  // namespace pyx
