// The thin layer over pybind11 that every module of the package uses.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <unordered_map>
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
py::object method(py::handle fn);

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

// The body of a wrapper: it receives the wrapper itself and the call's own arguments.
using WrapperBody = std::function<py::object(py::object self, py::args, py::kwargs)>;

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

// A wrapper of `wrapped` that runs `body` with the call's own arguments: functools.update_wrapper
// has copied `wrapped`'s name, qualified name, module, documentation and __dict__ and set
// `__wrapped__`, so inspect.signature of the wrapper gives the wrapped callable's parameters. Used
// as a class attribute it binds to the instance as a method would. Each item of `state` becomes
// an attribute of the wrapper (the body finds there every Python value it needs).
py::object make_wrapper(py::handle wrapped, WrapperBody body, py::dict state = py::dict());

// A decorator (one argument, named `arg_name`) that wraps its argument with make_wrapper, `body`
// and the one state attribute `key` = `value`: the shape of every decorator factory here.
py::object make_decorator(WrapperBody body, const char* key, py::object value,
                          const char* arg_name = "method");

// functools.update_wrapper(wrapper, wrapped) for a callable built here: it takes over the name,
// documentation, __dict__ and __wrapped__ of `wrapped` but keeps its own call signature.
void update_wrapper(py::handle wrapper, py::handle wrapped);

// Binds args/kwargs of a call against a signature built by make_callable with defaults applied;
// returns the arguments as an ordered dict.
py::dict bind_arguments(py::handle signature, py::args args, py::kwargs kwargs);

// ---- class tests --------------------------------------------------------------------------

// Bit flags of Python types: a type gets the flag of every class of the table (class names on
// `module`) that it is a subclass of, and `refine` (when given) may change them; each type is
// tested once.
class TypeFlags {
  public:
    using Refine = uint32_t (*)(PyTypeObject* type, uint32_t flags);
    TypeFlags(const char* module, std::initializer_list<std::pair<uint32_t, const char*>> table,
              Refine refine = nullptr);
    uint32_t of(PyTypeObject* type);
    uint32_t of(py::handle obj) { return of(Py_TYPE(obj.ptr())); }

  private:
    std::vector<std::pair<uint32_t, py::object>> classes_;
    std::unordered_map<PyTypeObject*, uint32_t> cache_;
    Refine refine_;
};

// ---- restoring state on the way out ---------------------------------------------------------

// Runs `body`; when it fails, runs `rollback` and passes the failure on. An error that `rollback`
// raises replaces it, with the body's Python error as its __context__ (as in an except block).
// Returns what `body` returns. Nothing is swallowed.
template <typename Body, typename Rollback>
auto on_failure(Body&& body, Rollback&& rollback) -> std::invoke_result_t<Body&> {
    try {
        return body();
    } catch (py::error_already_set& failed) {
        try {
            rollback();
        } catch (py::error_already_set& replacing) {
            if (py::getattr(replacing.value(), "__context__").is_none())
                replacing.value().attr("__context__") = failed.value();
            throw;
        }
        throw;
    } catch (...) {
        rollback();
        throw;
    }
}

// Runs `body`, then `cleanup` however `body` ends, as Python's try/finally does: the body's error
// goes on to the caller afterwards, and an error that `cleanup` raises replaces it. Returns what
// `body` returns.
template <typename Body, typename Cleanup>
auto finally(Body&& body, Cleanup&& cleanup) -> std::invoke_result_t<Body&> {
    if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
        on_failure(body, cleanup);
        cleanup();
    } else {
        auto result = on_failure(body, cleanup);
        cleanup();
        return result;
    }
}

// Runs `body` inside the Python context manager `cm` (a `with` statement): __exit__ runs however
// the body ends and sees its error (a C++ failure as the Python error it turns into); the error
// goes on to the caller unless __exit__ suppresses it (the result is then None) or raises one of
// its own.
py::object with_context(py::handle cm, const std::function<py::object()>& body);

// ---- files -----------------------------------------------------------------------------------

// The path of a hidden file in the folder of `path`: "." + its name + `suffix` (".lock",
// ".<pid>.tmp"), a name dbt and the other tools of a project pass over.
py::object hidden_beside(py::handle path, const std::string& suffix);
// The whole file as text, decoded as UTF-8 (line endings translated, as open() reads text).
py::object read_text(py::handle path);
// The whole content of the regular file at `path` as bytes; None when there is no such file.
py::object read_bytes_if_file(py::handle path);
// Writes `text` to the file as UTF-8 (created or replaced) through write_bytes_atomically.
void write_text(py::handle path, py::handle text);
// Replaces the file at `path` with `data` in one step: a temporary file beside it (beside the
// file a symbolic link names, so the link stays a link), flushed to disk, is renamed over it. An
// existing file must be writable by the process (else PermissionError, file untouched); it keeps
// its permission bits, and its owner and group as far as the process may give them. A file with
// several hard links, or one in a folder where the process may not create or rename files, is
// written in place instead (then flushed to disk), so its links and owner stay. A new file gets
// `new_mode` (less the umask). A failure leaves no temporary file behind and, unless the file is
// written in place, the old file as it was. Without `to_disk` the new file is not flushed to disk
// first: the replacement is still whole for every reader and against an interruption, not
// against a crash of the machine (for files written by the hundred, as dbt writes compiled SQL).
void write_bytes_atomically(py::handle path, const py::bytes& data, int new_mode = 0666,
                            bool to_disk = true);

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

// Defines the init function of one module of the package table:
// MORVALINK_MODULE(cli_main, m) { ... } defines morvalink_module_cli_main.
#define MORVALINK_MODULE(ident, m) void morvalink_module_##ident(pybind11::module_& m)
