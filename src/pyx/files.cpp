// Scopes and whole-file reads and writes of the glue layer.
#include <string>

#include "pyx/lib.hpp"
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
        return lib::builtin_open()(path_or_fd, mode);
    return lib::builtin_open()(path_or_fd, mode, "encoding"_a = "utf-8");
}

// Writes `data` over the file open for writing on `fd`, then cuts it to that length and flushes it
// to disk: the file keeps its inode, owner, permission bits and every name it has.
void write_in_place(py::object os, py::object fd, const py::bytes& data, bool to_disk) {
    // Opening a descriptor does not truncate the file; the caller closes it.
    py::object f = lib::builtin_open()(fd, "wb", "closefd"_a = false);
    with_context(f, [&]() {
        f.attr("write")(data);
        f.attr("truncate")();
        f.attr("flush")();
        return to_disk ? os.attr("fsync")(fd) : py::none();
    });
}

// Gives the new file on `fd` the owner and group of the file it replaces, as far as the process may
// (only root can give a file away; an owner can pass it to a group of their own), then its
// permission bits (after the change of owner, which clears set-id bits).
void keep_owner_and_mode(py::object os, py::object fd, py::object old_stat) {
    try {
        os.attr("fchown")(fd, old_stat.attr("st_uid"), old_stat.attr("st_gid"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_PermissionError)) throw;
        try {
            os.attr("fchown")(fd, -1, old_stat.attr("st_gid"));
        } catch (py::error_already_set& e2) {
            if (!e2.matches(PyExc_PermissionError)) throw;
        }
    }
    os.attr("fchmod")(fd, attr("stat", "S_IMODE")(old_stat.attr("st_mode")));
}

// Writes `data` into a new file beside `target` and renames it over `target`. False, with nothing
// left behind, when the folder lets the process neither create that file nor rename it over an
// existing `target` (`old_stat` not None); every other failure propagates.
bool replace_by_rename(py::object os, py::object target, const py::bytes& data, int new_mode,
                       py::object old_stat, bool to_disk) {
    py::object tmp = hidden_beside(
        target, "." + str(os.attr("getpid")()) + "." + str(attr("time", "time_ns")()) + ".tmp");
    py::object flags =
        os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL") | os.attr("O_CLOEXEC");
    // The copy of an existing file is private until it has that file's owner and bits.
    int mode = old_stat.is_none() ? new_mode : 0600;
    py::object fd;
    try {
        fd = os.attr("open")(tmp, flags, mode);
    } catch (py::error_already_set& e) {
        if (!old_stat.is_none() && e.matches(PyExc_PermissionError)) return false;
        throw;
    }
    auto remove_tmp = [&]() {
        try {
            os.attr("unlink")(tmp);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    };
    on_failure(
        [&]() {
            py::object f = open_file(fd, "wb");
            with_context(f, [&]() {
                f.attr("write")(data);
                f.attr("flush")();
                if (!old_stat.is_none()) keep_owner_and_mode(os, fd, old_stat);
                return to_disk ? os.attr("fsync")(fd) : py::none();
            });
        },
        remove_tmp);
    try {
        os.attr("replace")(tmp, target);
    } catch (py::error_already_set& e) {
        remove_tmp();
        // A sticky folder lets only a file's owner replace it.
        if (!old_stat.is_none() && e.matches(PyExc_PermissionError)) return false;
        throw;
    }
    return true;
}

}  // namespace

py::object hidden_beside(py::handle path, const std::string& suffix) {
    std::string name = "." + str(imp("os.path").attr("basename")(path)) + suffix;
    return lib::path_join()(lib::dirname()(path), name);
}

py::object read_text(py::handle path) {
    py::object f = open_file(path, "r");
    return with_context(f, [&]() { return f.attr("read")(); });
}

py::object read_bytes_if_file(py::handle path) {
    if (!truthy(attr("os.path", "isfile")(path))) return py::none();
    return lib::path_cls()(path).attr("read_bytes")();
}

void write_bytes_atomically(py::handle path, const py::bytes& data, int new_mode, bool to_disk) {
    py::object os = imp("os");
    py::object target = lib::realpath()(path);
    // An existing file must be one the process may write: it is opened for writing (not
    // truncated) first, which fails as writing it in place would, whoever owns the folder.
    py::object fd = py::none();
    try {
        fd = os.attr("open")(target, os.attr("O_WRONLY") | os.attr("O_CLOEXEC"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    if (fd.is_none()) {
        replace_by_rename(os, target, data, new_mode, py::none(), to_disk);
        return;
    }
    finally(
        [&]() {
            py::object old_stat = os.attr("fstat")(fd);
            // A file with several names is written in place, so every name sees the new text; so
            // is one in a folder where the process may not create the new file.
            if (old_stat.attr("st_nlink").cast<long long>() > 1 ||
                !replace_by_rename(os, target, data, new_mode, old_stat, to_disk))
                write_in_place(os, fd, data, to_disk);
        },
        [&]() { os.attr("close")(fd); });
}

void write_text(py::handle path, py::handle text) {
    write_bytes_atomically(path, text.attr("encode")("utf-8"));
}

}  // namespace pyx
