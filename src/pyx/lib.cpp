// The cache of the library attributes the package reads most, kept by the interpreter.
#include "pyx/lib.hpp"

namespace pyx::lib {

namespace {

struct Place {
    const char* module;
    const char* name;
};

// Where each slot's attribute is found, in the order of Slot.
const Place PLACES[] = {
    {"pathlib", "Path"},    {"os", "environ"},         {"os", "makedirs"},
    {"os", "remove"},       {"os.path", "join"},       {"os.path", "exists"},
    {"os.path", "dirname"}, {"os.path", "realpath"},   {"os.path", "relpath"},
    {"os.path", "abspath"}, {"os.path", "expanduser"}, {"shutil", "rmtree"},
    {"json", "loads"},      {"json", "dumps"},         {"tempfile", "mkdtemp"},
    {"io", "StringIO"},     {"builtins", "open"},
};
static_assert(sizeof(PLACES) / sizeof(PLACES[0]) == static_cast<size_t>(Slot::COUNT),
              "one place per slot");

// The key of the slots' list in the interpreter's state dictionary.
const char* const KEY = "morvalink.pyx.lib";

// The interpreter's list of slots (None where nothing is cached yet), made on first use.
PyObject* slots() {
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (state == nullptr) raise(PyExc_RuntimeError, "the interpreter keeps no state dictionary");
    PyObject* list = PyDict_GetItemString(state, KEY);  // borrowed
    if (list != nullptr) return list;
    py::list made;
    for (int i = 0; i < static_cast<int>(Slot::COUNT); ++i) made.append(py::none());
    if (PyDict_SetItemString(state, KEY, made.ptr()) < 0) throw py::error_already_set();
    return made.ptr();  // the dictionary holds it now
}

}  // namespace

py::object cached(Slot slot) {
    const auto index = static_cast<Py_ssize_t>(slot);
    PyObject* held = PyList_GET_ITEM(slots(), index);  // borrowed
    if (held != Py_None) return py::reinterpret_borrow<py::object>(held);
    const Place& place = PLACES[index];
    py::object found = attr(place.module, place.name);
    // The import may have run Python code; the list is asked for again.
    PyObject* list = slots();
    Py_INCREF(found.ptr());
    PyObject* old = PyList_GET_ITEM(list, index);
    PyList_SET_ITEM(list, index, found.ptr());
    Py_DECREF(old);
    return found;
}

}  // namespace pyx::lib
