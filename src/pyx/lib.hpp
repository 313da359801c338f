// The library attributes the package reads most, each looked up once per interpreter.
#pragma once

#include "pyx/pyx.hpp"

namespace pyx::lib {

// The cached attributes, one per slot (lib.cpp names each one's module and attribute). Only an
// attribute that no caller or test replaces belongs here: a library function that a test may swap
// for its own (time.sleep, time.time_ns, subprocess.run, os.fsync, requests.post,
// mpire.WorkerPool, ...) or a value that changes (sys.stdout, tempfile.tempdir) is looked up on
// its module when it is used, with pyx::attr.
enum class Slot : int {
    PATH,        // pathlib.Path
    ENVIRON,     // os.environ (the mapping itself: its items are read when used)
    MAKEDIRS,    // os.makedirs
    REMOVE,      // os.remove
    JOIN,        // os.path.join
    EXISTS,      // os.path.exists
    DIRNAME,     // os.path.dirname
    REALPATH,    // os.path.realpath
    RELPATH,     // os.path.relpath
    ABSPATH,     // os.path.abspath
    EXPANDUSER,  // os.path.expanduser
    RMTREE,      // shutil.rmtree
    JSON_LOADS,  // json.loads
    JSON_DUMPS,  // json.dumps
    MKDTEMP,     // tempfile.mkdtemp (it reads tempfile.tempdir when called)
    STRING_IO,   // io.StringIO
    OPEN,        // builtins.open
    COUNT
};

// The attribute of `slot`: looked up on its module (imported then) the first time it is asked
// for in this interpreter, and kept in a list that the interpreter owns (in its state dictionary,
// as sys.modules keeps the modules that pyx::imp returns). No C++ static holds a Python object:
// the list goes with the interpreter.
py::object cached(Slot slot);

inline py::object path_cls() {
    return cached(Slot::PATH);
}
inline py::object environ() {
    return cached(Slot::ENVIRON);
}
inline py::object makedirs() {
    return cached(Slot::MAKEDIRS);
}
inline py::object os_remove() {
    return cached(Slot::REMOVE);
}
inline py::object path_join() {
    return cached(Slot::JOIN);
}
inline py::object path_exists() {
    return cached(Slot::EXISTS);
}
inline py::object dirname() {
    return cached(Slot::DIRNAME);
}
inline py::object realpath() {
    return cached(Slot::REALPATH);
}
inline py::object relpath() {
    return cached(Slot::RELPATH);
}
inline py::object abspath() {
    return cached(Slot::ABSPATH);
}
inline py::object expanduser() {
    return cached(Slot::EXPANDUSER);
}
inline py::object rmtree() {
    return cached(Slot::RMTREE);
}
inline py::object json_loads() {
    return cached(Slot::JSON_LOADS);
}
inline py::object json_dumps() {
    return cached(Slot::JSON_DUMPS);
}
inline py::object mkdtemp() {
    return cached(Slot::MKDTEMP);
}
inline py::object string_io() {
    return cached(Slot::STRING_IO);
}
inline py::object builtin_open() {
    return cached(Slot::OPEN);
}

// os.path.exists(path) as a truth value.
inline bool exists(py::handle path) {
    return truthy(path_exists()(path));
}

// The built-in types, which need no look-up: str, int and bool.
inline py::object str_type() {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
}
inline py::object int_type() {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type));
}
inline py::object bool_type() {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBool_Type));
}

}  // namespace pyx::lib
