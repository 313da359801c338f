// Imports, the module finder, enums, signature-carrying callables and JSON output.
#include "pyx/pyx.hpp"

#include <cmath>
#include <unordered_map>

#include "pyx/lib.hpp"

namespace pyx {

// Checks sys.modules first, so a loaded module costs one dictionary lookup; otherwise
// importlib.import_module runs the full import, including the finder installed below.
py::object imp(const char* name) {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    PyObject* hit = PyDict_GetItemString(modules, name);
    // A None entry means "blocked": importlib raises ImportError for it, as `import` would.
    if (hit != nullptr && hit != Py_None) return py::reinterpret_borrow<py::object>(hit);
    return py::module_::import("importlib").attr("import_module")(name);
}

// Resolves the module through imp and reads the attribute on each call; nothing is cached here.
py::object attr(const char* module, const char* name) {
    return imp(module).attr(name);
}

std::string str(py::handle obj) {
    return py::str(obj).cast<std::string>();
}

// Uses Python's iteration protocol, so a generator is consumed, and an error raised while
// iterating propagates as error_already_set.
py::list to_list(py::handle iterable) {
    py::list out;
    for (auto item : iterable) out.append(item);
    return out;
}

// ---- module table --------------------------------------------------------------------------

namespace {

// The runpy bootstrap: the only Python text of the package.
const char* BOOTSTRAP =
    "from morvalink.cli.main import app\n"
    "if __name__ == \"__main__\": app()\n";

// Maps each dotted module name to its row; install_finder fills both the rows and base_dir before
// any lookup.
struct Table {
    std::unordered_map<std::string, ModuleRow> rows;
    std::string base_dir;  // folder of the shared object, for text origins
};

Table& table() {
    // Allocated on the heap and never deleted, so no destructor runs during interpreter shutdown;
    // it holds only C++ strings, pointers and flags.
    static Table* t = new Table();  // lives as long as the process; holds no Python objects
    return *t;
}

// The pointer stays valid while the map only grows, because unordered_map keeps element addresses
// across rehashing.
const ModuleRow* find_row(const std::string& name) {
    auto& rows = table().rows;
    auto it = rows.find(name);
    return it == rows.end() ? nullptr : &it->second;
}

// Turns a dotted name into a file path under base_dir. For example, the row "morvalink.cli" with
// package set gives "morvalink/cli", then "/cli", then "<base_dir>/cli/__init__.py".
std::string origin_of(const ModuleRow& row) {
    std::string rel = row.name;
    for (auto& ch : rel)
        if (ch == '.') ch = '/';
    // "morvalink/cli/main" -> "<dir>/cli/main.py"; packages -> "<dir>/cli/__init__.py"
    rel = rel.substr(std::string("morvalink").size());
    std::string base = table().base_dir + rel;
    return row.package ? base + "/__init__.py" : base + ".py";
}

// Implements importlib's loader protocol for rows of the table; every method looks its row up
// again by name and raises ImportError for an unknown name.
struct Loader {
    bool is_package(const std::string& name) const {
        const ModuleRow* row = find_row(name);
        if (!row) raise(PyExc_ImportError, "No module named " + name);
        return row->package;
    }
    // None tells importlib to create the default module object, which exec_module then fills.
    py::object create_module(py::handle) const { return py::none(); }
    void exec_module(py::module_ module) const {
        std::string name = module.attr("__name__").cast<std::string>();
        const ModuleRow* row = find_row(name);
        if (!row) raise(PyExc_ImportError, "No module named " + name);
        // A row without init leaves the module with only the attributes importlib gave it.
        if (row->init) row->init(module);
    }
    // None means no source text is available for any module here.
    py::object get_source(py::handle) const { return py::none(); }
    // Called by runpy for `python -m`. A runnable row gets the bootstrap compiled with the row's
    // origin as its file name, so tracebacks point there; any other row yields None.
    py::object get_code(const std::string& name) const {
        const ModuleRow* row = find_row(name);
        if (!row) raise(PyExc_ImportError, "No module named " + name);
        if (!row->runnable) return py::none();
        return py::module_::import("builtins").attr("compile")(BOOTSTRAP, origin_of(*row), "exec");
    }
};

}  // namespace

// Rows are copied into the process-wide table; emplace keeps the first row for a repeated name.
void install_finder(py::module_& root, const std::vector<ModuleRow>& rows) {
    auto& t = table();
    for (const auto& row : rows) t.rows.emplace(row.name, row);
    // Without __file__, base_dir falls back to a relative folder name, and origins become relative
    // paths.
    py::object file = py::getattr(root, "__file__", py::none());
    if (!file.is_none()) {
        t.base_dir = lib::dirname()(file).cast<std::string>();
    } else {
        t.base_dir = "morvalink";
    }

    py::class_<Loader>(root, "_Loader")
        .def(py::init<>())
        .def("is_package", &Loader::is_package)
        .def("create_module", &Loader::create_module)
        .def("exec_module", &Loader::exec_module)
        .def("get_source", &Loader::get_source)
        .def("get_code", &Loader::get_code);

    // One loader instance serves every spec, and the root module keeps a reference to it.
    py::object loader = root.attr("_Loader")();
    root.attr("_loader") = loader;

    // Follows the meta path finder protocol (fullname, path, target); returning None lets the next
    // finder on sys.meta_path try the name.
    py::cpp_function find_spec(
        [loader](const std::string& fullname, py::object, py::object) -> py::object {
            const ModuleRow* row = find_row(fullname);
            if (!row) return py::none();
            // With is_package set, ModuleSpec gets an empty submodule_search_locations, so the
            // module receives __path__ and its submodules are imported again through this finder.
            return py::module_::import("importlib.machinery")
                .attr("ModuleSpec")(fullname, loader, "origin"_a = origin_of(*row),
                                    "is_package"_a = row->package);
        },
        py::arg("fullname"), py::arg("path") = py::none(), py::arg("target") = py::none());

    // The finder is a small object with find_spec and invalidate_caches.
    py::object ns = py::module_::import("types").attr("SimpleNamespace")();
    ns.attr("find_spec") = find_spec;
    // importlib.invalidate_caches calls this on every meta path finder; there is nothing to
    // invalidate.
    ns.attr("invalidate_caches") = py::cpp_function([]() {});
    root.attr("_finder") = ns;

    // The marker attribute limits insertion to one finder per process; a later call still replaces
    // _finder on the root, but the finder already on meta_path stays in use.
    py::list meta_path = py::module_::import("sys").attr("meta_path");
    for (auto f : meta_path)
        if (py::hasattr(f, "_morvalink_finder")) return;
    ns.attr("_morvalink_finder") = true;
    // Put first, so it answers before the path-based finders can find files of the same names.
    meta_path.insert(0, ns);
}

// ---- enumerations --------------------------------------------------------------------------

py::object str_enum(py::module_& m, const char* name,
                    const std::vector<std::pair<std::string, std::string>>& members) {
    // Members keep the given order; the functional Enum API takes (name, value) pairs, and
    // type=str mixes in str.
    py::list items;
    for (const auto& [k, v] : members) items.append(py::make_tuple(k, v));
    py::object builtins_str = lib::str_type();
    py::object cls = py::module_::import("enum").attr("Enum")(
        name, items, "module"_a = m.attr("__name__"), "qualname"_a = name, "type"_a = builtins_str);
    // Python 3.11 formats mixed-in enums through Enum.__str__; keep the value text everywhere.
    py::setattr(cls, "__str__", builtins_str.attr("__str__"));
    // Kept together with __str__, so f-strings and format() also give the value text.
    py::setattr(cls, "__format__", builtins_str.attr("__format__"));
    m.attr(name) = cls;
    return cls;
}

// ---- plain classes ---------------------------------------------------------------------------

py::object method(py::handle fn) {
    // An instancemethod gives any callable the descriptor behaviour of a function, so it binds to
    // the instance even when the callable has no __get__. The new reference is stolen into the
    // result.
    PyObject* bound = PyInstanceMethod_New(fn.ptr());
    if (bound == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(bound);
}

// Built with type(name, (), ns), so the only base is object; __module__ and __qualname__ let
// pickle find the class as an attribute of m.
py::object plain_class(py::module_& m, const char* name,
                       const std::vector<std::pair<std::string, py::object>>& members,
                       const std::string& doc) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    // An empty doc string gives __doc__ = None, as for a class without one.
    ns["__doc__"] = doc.empty() ? py::object(py::none()) : py::object(py::str(doc));
    // Members are added after the fixed keys, so a member of the same name replaces them; a later
    // duplicate replaces an earlier one.
    for (const auto& [key, value] : members) ns[py::str(key)] = value;
    py::object cls = py::module_::import("builtins").attr("type")(name, py::make_tuple(), ns);
    m.attr(name) = cls;
    return cls;
}

// ---- callables -----------------------------------------------------------------------------

namespace {

// The native part of a built callable holds only the C++ body; the signature and every Python
// value the body needs live in the instance's __dict__, which the garbage collector traverses.
// One type serves every callable built here: functions with a signature (make_callable) and
// wrappers (make_wrapper), which alone bind like a method when stored on a class.
struct Callable {
    // Empty in a callable built by make_callable without a body, until make_stateful_callable
    // installs one.
    WrapperBody body;
};

// Kept apart from __signature__, because functools.update_wrapper copies the wrapped object's
// __dict__, which may overwrite __signature__; bound_body always binds against this slot.
const char* const SIGNATURE_SLOT = "_pyx_signature";
// Its mere presence makes __get__ bind the object as a method.
const char* const BINDS_SLOT = "_pyx_binds";

bool callable_registered = false;

// Registers the type once per process on the root module, which must already be importable when
// the first callable is built.
void register_callable_type() {
    if (callable_registered) return;
    callable_registered = true;
    py::module_ root = py::module_::import("morvalink");
    // dynamic_attr gives instances a __dict__ that the garbage collector traverses; this is where
    // the signature and state values live.
    py::class_<Callable>(root, "_Callable", py::dynamic_attr())
        .def("__call__",
             [](py::object self, py::args args, py::kwargs kwargs) -> py::object {
                 // The body receives self so it can read its state attributes.
                 return self.cast<Callable&>().body(self, args, kwargs);
             })
        .def(
            "__get__",
            [](py::object self, py::object instance, py::object) -> py::object {
                // Access through the class (instance None) returns the object itself. Only objects
                // carrying BINDS_SLOT become bound methods; the others behave like static
                // functions on a class.
                if (instance.is_none() || !py::hasattr(self, BINDS_SLOT)) return self;
                return attr("types", "MethodType")(self, instance);
            },
            py::arg("instance"), py::arg("owner") = py::none())
        .def("__repr__", [](py::object self) {
            return "<function " +
                   py::getattr(self, "__qualname__", py::str("?")).cast<std::string>() + ">";
        });
}

}  // namespace

// signature.bind raises TypeError for arguments that do not fit. For example, (a, b=2) called with
// (1,) gives {'a': 1, 'b': 2}; a VAR_POSITIONAL parameter appears as a tuple and a VAR_KEYWORD
// parameter as a dict under its name.
py::dict bind_arguments(py::handle signature, py::args args, py::kwargs kwargs) {
    py::object ba = signature.attr("bind")(*args, **kwargs);
    ba.attr("apply_defaults")();
    py::dict out;
    py::dict arguments = py::dict(ba.attr("arguments"));
    for (auto item : arguments) out[item.first] = item.second;
    return out;
}

void update_wrapper(py::handle wrapper, py::handle wrapped) {
    // Saved first because update_wrapper may copy the wrapped object's own signature slot over it;
    // it is restored just after. The copied binding marker is dropped, so the result keeps its
    // own, non-binding __get__ behaviour.
    py::object own = wrapper.attr(SIGNATURE_SLOT);
    py::module_::import("functools").attr("update_wrapper")(wrapper, wrapped);
    py::setattr(wrapper, SIGNATURE_SLOT, own);
    if (py::hasattr(wrapper, BINDS_SLOT)) py::delattr(wrapper, BINDS_SLOT);
}

namespace {

// The body of a callable with a signature: the call bound against it, defaults applied, every
// parameter by keyword.
WrapperBody bound_body(StateBody body) {
    // The signature is read from self at each call, so the slot restored by update_wrapper is the
    // one that binds the call.
    return [body = std::move(body)](py::object self, py::args args, py::kwargs kwargs) {
        py::dict bound = bind_arguments(self.attr(SIGNATURE_SLOT), args, kwargs);
        py::kwargs kw;
        for (auto item : bound) kw[item.first] = item.second;
        return body(self, kw);
    };
}

}  // namespace

py::object make_stateful_callable(const std::string& module, const std::string& name,
                                  const std::vector<Param>& params, StateBody body, py::dict state,
                                  const std::string& doc) {
    // An empty Body leaves the call body empty until it is replaced just below. State attributes
    // are set last, so they may replace any attribute set by make_callable.
    py::object obj = make_callable(module, name, params, Body(), doc);
    obj.cast<Callable&>().body = bound_body(std::move(body));
    for (auto item : state) py::setattr(obj, item.first, item.second);
    return obj;
}

py::object make_wrapper(py::handle wrapped, WrapperBody body, py::dict state) {
    register_callable_type();
    // No signature slot is set: the body receives the call's arguments unbound, and the wrapper
    // binds like a method.
    py::object obj = py::cast(Callable{std::move(body)});
    py::module_::import("functools").attr("update_wrapper")(obj, wrapped);
    // Set after update_wrapper, so a marker copied from the wrapped object cannot be lost.
    py::setattr(obj, BINDS_SLOT, py::bool_(true));
    for (auto item : state) py::setattr(obj, item.first, item.second);
    return obj;
}

// For example, make_decorator(body, "cfg", v) returns decorator(method); calling decorator(f)
// gives make_wrapper(f, body, {"cfg": <decorator.cfg>}). The value is read from the decorator at
// each use, so replacing that attribute changes later wraps.
py::object make_decorator(WrapperBody body, const char* key, py::object value,
                          const char* arg_name) {
    // The value lives on the decorator as attribute `key`, where the collector sees it.
    std::string attr_name(key), param(arg_name);
    return make_stateful_callable(
        "morvalink.cli.utils.wraps", "decorator", {{param}},
        [body = std::move(body), attr_name, param](py::handle self, py::kwargs kw) {
            py::dict state;
            state[py::str(attr_name)] = self.attr(attr_name.c_str());
            // The argument arrives by keyword under its parameter name, since bound_body passes
            // every parameter that way.
            return make_wrapper(kw[param.c_str()], body, state);
        },
        py::dict(py::arg(key) = value));
}

py::object make_callable(const std::string& module, const std::string& name,
                         const std::vector<Param>& params, Body body, const std::string& doc,
                         py::object return_annotation) {
    register_callable_type();
    py::object inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::object empty = Parameter.attr("empty");
    py::list plist;
    py::dict annotations;
    // inspect.Signature checks the order of the parameters, so a list with kinds out of order, or
    // a parameter without a default after one with a default, raises ValueError.
    for (const auto& p : params) {
        py::object kind;
        switch (p.kind) {
            case Param::POSITIONAL_OR_KEYWORD:
                kind = Parameter.attr("POSITIONAL_OR_KEYWORD");
                break;
            case Param::KEYWORD_ONLY:
                kind = Parameter.attr("KEYWORD_ONLY");
                break;
            case Param::VAR_POSITIONAL:
                kind = Parameter.attr("VAR_POSITIONAL");
                break;
            case Param::VAR_KEYWORD:
                kind = Parameter.attr("VAR_KEYWORD");
                break;
        }
        // A null py::object means no annotation or no default; py::none() is non-null and becomes
        // a real default of None.
        py::object ann = p.annotation ? p.annotation : empty;
        py::object def = p.default_ ? p.default_ : empty;
        plist.append(Parameter(p.name, kind, "default"_a = def, "annotation"_a = ann));
        // As for a def statement, only annotated parameters and an explicit return annotation
        // enter __annotations__.
        if (p.annotation) annotations[py::str(p.name)] = p.annotation;
    }
    py::object ret =
        return_annotation ? return_annotation : inspect.attr("Signature").attr("empty");
    if (return_annotation) annotations["return"] = return_annotation;
    py::object sig = inspect.attr("Signature")(plist, "return_annotation"_a = ret);

    WrapperBody call_body;
    if (body)
        call_body = bound_body([plain = std::move(body)](py::handle, py::kwargs kw) {
            // The plain body gets an empty args tuple; every parameter value comes by keyword.
            return plain(py::args(py::tuple()), std::move(kw));
        });
    py::object obj = py::cast(Callable{std::move(call_body)});
    // __signature__ is what inspect.signature and typer read; the slot is the copy the body binds
    // against.
    obj.attr(SIGNATURE_SLOT) = sig;
    obj.attr("__signature__") = sig;
    obj.attr("__annotations__") = annotations;
    obj.attr("__name__") = name;
    obj.attr("__qualname__") = name;
    obj.attr("__module__") = module;
    obj.attr("__doc__") = doc.empty() ? py::object(py::none()) : py::object(py::str(doc));
    // Defaults live only in the signature.
    obj.attr("__kwdefaults__") = py::none();
    return obj;
}

// ---- output --------------------------------------------------------------------------------

namespace {

// `obj` with null (None) for each float in its dicts, lists and tuples that is not finite. A
// container with nothing to replace is `obj` itself; one with something is copied (as a dict or a
// list, which JSON writes alike).
py::object finite_only(py::handle obj) {
    // Recurses through nested containers. For example, [1.0, nan] becomes the new list [1.0,
    // None], and (1, inf) becomes the list [1, None], while (1, 2) is returned unchanged as the
    // same tuple. Dictionary keys are kept as they are, and subclasses of dict and list are copied
    // as plain ones.
    PyObject* o = obj.ptr();
    if (PyFloat_Check(o))
        return std::isfinite(PyFloat_AsDouble(o)) ? py::reinterpret_borrow<py::object>(obj)
                                                  : py::none();
    if (PyDict_Check(o)) {
        std::vector<std::pair<py::handle, py::object>> items;
        bool changed = false;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(o, &pos, &key, &value)) {
            items.emplace_back(key, finite_only(value));
            // Detects a change by identity, because an unchanged item comes back as the very same
            // object.
            changed = changed || items.back().second.ptr() != value;
        }
        if (!changed) return py::reinterpret_borrow<py::object>(obj);
        py::dict out;
        for (auto& [k, v] : items) out[k] = v;
        return out;
    }
    if (PyList_Check(o) || PyTuple_Check(o)) {
        // For a list or tuple, PySequence_Fast returns the object itself with a new reference, so
        // no copy is made here.
        py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(o, ""));
        if (!seq) throw py::error_already_set();
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
        std::vector<py::object> items;
        bool changed = false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(seq.ptr(), i);
            items.push_back(finite_only(item));
            changed = changed || items.back().ptr() != item;
        }
        if (!changed) return py::reinterpret_borrow<py::object>(obj);
        py::list out;
        for (auto& item : items) out.append(item);
        return out;
    }
    // Anything else, including floats inside sets or custom objects, passes through untouched.
    return py::reinterpret_borrow<py::object>(obj);
}

}  // namespace

py::str json_dumps(py::handle obj) {
    return lib::json_dumps()(finite_only(obj));
}

// sys.stdout is looked up on each call, so a replaced stream is honoured; the flush makes each
// line visible at once.
void print_line(py::handle text) {
    py::object out = py::module_::import("sys").attr("stdout");
    out.attr("write")(text);
    out.attr("write")("\n");
    out.attr("flush")();
}

void print_line(const std::string& text) {
    print_line(py::str(text));
}

void print_json(py::handle obj) {
    print_line(json_dumps(obj));
}

// ---- errors ----------------------------------------------------------------------------------

void raise(PyObject* type, const std::string& message) {
    // error_already_set captures the error that was just set, so it reaches Python as this
    // exception.
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

void raise_instance(py::handle exc) {
    // The instance's own type is passed, so the exception is raised as it is, without a new
    // instance.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

void raise(py::handle cls, const std::string& message) {
    // If constructing the exception raises, that error propagates instead.
    raise_instance(cls(message));
}

}  // namespace pyx

// ---- class tests ---------------------------------------------------------------------------

namespace pyx {

// Class names are resolved once, here; a missing name raises AttributeError from the constructor.
TypeFlags::TypeFlags(const char* module,
                     std::initializer_list<std::pair<uint32_t, const char*>> table, Refine refine)
    : refine_(refine) {
    py::object m = imp(module);
    for (auto& [flag, name] : table) classes_.emplace_back(flag, m.attr(name));
}

// For example, with the table {1: A, 2: B}, a subclass of B only gives 2 before refine. The
// result, refine included, is cached per type object.
uint32_t TypeFlags::of(PyTypeObject* type) {
    auto it = cache_.find(type);
    if (it != cache_.end()) return it->second;
    uint32_t flags = 0;
    for (auto& [flag, cls] : classes_) {
        int r = PyObject_IsSubclass(reinterpret_cast<PyObject*>(type), cls.ptr());
        // PyObject_IsSubclass may run a __subclasscheck__; if it fails, the error propagates and
        // nothing is cached.
        if (r < 0) throw py::error_already_set();
        if (r) flags |= flag;
    }
    if (refine_) flags = refine_(type, flags);
    cache_.emplace(type, flags);
    return flags;
}

}  // namespace pyx
