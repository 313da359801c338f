// The thin layer over pybind11 that every module of the package uses.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

// "name"_a keyword literals everywhere in the package.
using namespace pybind11::literals;

namespace pyx {
namespace py = pybind11;

// ---- imports -------------------------------------------------------------------------------

// The module `name`, imported on first use (sys.modules answers every later call).
py::object imp(const char* name);
inline py::object imp(const std::string& name) {
    return imp(name.c_str());
}
// `module.name`, looked up at call time (so a test can replace a library function).
py::object attr(const char* module, const char* name);

// ---- module table --------------------------------------------------------------------------

using InitFn = void (*)(py::module_&);
struct ModuleRow {
    const char* name;  // dotted name, e.g. "morvalink.cli.main"
    InitFn init;       // runs on the real module object when it is first imported
    bool package;      // gets __path__
    bool runnable;     // `python -m` runs the bootstrap
};

// Registers the finder and loader classes on the root module and puts the finder first on
// sys.meta_path (once per process).
void install_finder(py::module_& root, const std::vector<ModuleRow>& rows);

// ---- Python semantics ----------------------------------------------------------------------

// str(obj) as Python gives it.
std::string str(py::handle obj);
// The result of a C-API call that answers -1 on error (PyObject_IsTrue, PySequence_Contains,
// PyObject_RichCompareBool, ...): the error is raised at once, never left pending.
inline int checked(int result) {
    if (result < 0) throw py::error_already_set();
    return result;
}
// Truth value as Python gives it; an error raised by __bool__ or __len__ propagates.
inline bool truthy(py::handle obj) {
    return checked(PyObject_IsTrue(obj.ptr())) == 1;
}
// obj is None
inline bool is_none(py::handle obj) {
    return obj.is_none();
}
// A list built from the items of an iterable.
py::list to_list(py::handle iterable);

// ---- enumerations --------------------------------------------------------------------------

// A `str`-mixed enum.Enum built with the functional API on module `m`, whose str() and format()
// give the value text on every Python version. Members are given as (name, value) in order.
py::object str_enum(py::module_& m, const char* name,
                    const std::vector<std::pair<std::string, std::string>>& members);

// ---- plain classes ---------------------------------------------------------------------------

// Makes a function bind as an instance method when stored on a class (its first parameter
// receives the instance).
py::object method(const py::cpp_function& fn);

// A plain Python class `name` on module `m` (instances keep their fields in __dict__, pickle by
// reference to the module), with the given class attributes in order: methods built with
// `method`, classmethod/staticmethod objects or constants.
py::object plain_class(py::module_& m, const char* name,
                       const std::vector<std::pair<std::string, py::object>>& members,
                       const std::string& doc = "");

// ---- callables with signatures (typer commands, functions with keyword defaults) -----------

// One parameter of a built callable. `annotation` and `default_` may be empty (py::object()).
struct Param {
    std::string name;
    py::object annotation = py::object();
    py::object default_ = py::object();
    enum Kind { POSITIONAL_OR_KEYWORD = 1, KEYWORD_ONLY = 3, VAR_POSITIONAL = 2, VAR_KEYWORD = 4 };
    Kind kind = POSITIONAL_OR_KEYWORD;
};

// The body of a callable that needs no Python values besides its arguments: it must capture
// none (the garbage collector cannot see into it); a body that needs some is a StateBody.
using Body = std::function<py::object(py::args, py::kwargs)>;
// The body of a callable that keeps Python values: it receives the callable itself, whose
// attributes (set from `state`) hold those values where the garbage collector sees them.
using StateBody = std::function<py::object(py::handle self, py::kwargs)>;

// A callable object with __signature__, __annotations__, __name__, __qualname__, __module__ and
// __doc__, so inspect.signature and typer see a function. Calls are bound against the signature
// (defaults applied) and the body receives every parameter by keyword in `kwargs`.
py::object make_callable(const std::string& module, const std::string& name,
                         const std::vector<Param>& params, Body body, const std::string& doc = "",
                         py::object return_annotation = py::object());
// The same with a StateBody: each item of `state` becomes an attribute of the callable.
py::object make_stateful_callable(const std::string& module, const std::string& name,
                                  const std::vector<Param>& params, StateBody body, py::dict state,
                                  const std::string& doc = "");

// functools.update_wrapper(wrapper, wrapped) for a callable built here: it takes over the name,
// documentation, __dict__ and __wrapped__ of `wrapped` but keeps its own call signature.
void update_wrapper(py::handle wrapper, py::handle wrapped);

// Binds args/kwargs of a call against a signature built by make_callable with defaults applied;
// returns the arguments as an ordered dict.
py::dict bind_arguments(py::handle signature, py::args args, py::kwargs kwargs);

// ---- output --------------------------------------------------------------------------------

// json.dumps(obj) with its defaults, after turning non-finite floats into None.
py::str json_dumps(py::handle obj);
// Writes `text` and a line break to sys.stdout and flushes it.
void print_line(const std::string& text);
void print_line(py::handle text);
// Prints one JSON document on one line (json_dumps) through sys.stdout.
void print_json(py::handle obj);

// ---- errors ----------------------------------------------------------------------------------

// Raise a Python exception of class `type` (e.g. PyExc_ValueError) with `message`.
[[noreturn]] void raise(PyObject* type, const std::string& message);
// Raise an exception instance as it is (e.g. typer.Exit()).
[[noreturn]] void raise_instance(py::handle exc);
// Raise an instance of the Python class `cls` built with `message`.
[[noreturn]] void raise(py::handle cls, const std::string& message);

}  // namespace pyx

// Defines the init function of one module of the package table: MODULE_INIT(morvalink_cli_main).
#define MORVALINK_MODULE(ident, m) void morvalink_module_##ident(pybind11::module_& m)
