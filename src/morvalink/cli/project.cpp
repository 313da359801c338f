// The project model: one dbt project on disk, its artifacts, and every way of running dbt for it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>

#include "morvalink/cli/project.parts.hpp"
#include "pyx/lib.hpp"
#include "pyx/settings.hpp"

namespace morvalink::cli::project {

// Instances keep their fields in their __dict__; methods are C++.
struct DBTProject {};

// Looks the class up by name on MODULE, so callers get the Python class object that init
// registered, with every method that init and the add_* helpers attached.
py::object project_class() {
    return pyx::attr(MODULE, "DBTProject");
}

// ---- shared internals ---------------------------------------------------------------------------

namespace {

// Tries the dialect as a key first, then any key whose str() text equals the dialect's str() text,
// so a table keyed by plain strings still matches a dialect value whose text is that string. With
// no match it returns an empty dict, which callers treat like no entry.
py::object dialect_entry(py::object table, py::handle dialect) {
    if (table.contains(dialect)) return table[dialect];
    const std::string text = pyx::str(dialect);
    for (auto item : py::dict(table))
        if (pyx::str(item.first) == text) return py::reinterpret_borrow<py::object>(item.second);
    return py::dict();
}

}  // namespace

// args[0] must be the project; its dialect picks the entry from the wrapper's `field` table. A
// None or falsy entry calls the undecorated method directly. Otherwise `run` gets the project, the
// entry and a thunk that makes that same plain call, so it can wrap the call or replace it.
py::object call_with_dialect_entry(py::object wrapper, const char* field, py::args args,
                                   py::kwargs kwargs, const DialectRun& run) {
    py::object method = wrapper.attr("__wrapped__");
    if (py::len(args) == 0) pyx::raise(PyExc_TypeError, "the project must be the first argument");
    py::object proj = args[0];
    py::object entry = dialect_entry(wrapper.attr(field), proj.attr("dialect"));
    if (entry.is_none() || !pyx::truthy(entry)) return method(*args, **kwargs);
    return run(proj, entry, [&]() { return method(*args, **kwargs); });
}

// Splits at dots and keeps only the first character of each part as a digit: "1.5.0" gives
// [1,5,0], and "1.6.0rc1" gives [1,6,0] because its last part starts with 0. An empty part such as
// in "1..2", or a part starting with a non-digit, raises ValueError.
std::vector<int> version_list(py::handle version) {
    std::string text = pyx::str(version);
    std::vector<int> out;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        std::string part =
            text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (part.empty() || !std::isdigit(static_cast<unsigned char>(part[0])))
            pyx::raise(PyExc_ValueError,
                       "invalid dbt version component '" + part + "' in '" + text + "'");
        out.push_back(part[0] - '0');
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return out;
}

// Skips the "model." prefix (six characters) and the package name. If what remains has a dot
// followed by 'v', it is returned whole: "model.pkg.orders.v2" gives "orders.v2". Every other id,
// such as "model.pkg.orders" or "seed.pkg.x", gives its last dot part.
std::string node_name(const std::string& node_id) {
    // Versioned models carry their version as a last part "v<version>" after the name.
    if (node_id.rfind("model.", 0) == 0) {
        size_t pkg_end = node_id.find('.', 6);
        if (pkg_end != std::string::npos) {
            std::string rest = node_id.substr(pkg_end + 1);
            size_t dot = rest.find('.');
            if (dot != std::string::npos && dot + 1 < rest.size() && rest[dot + 1] == 'v')
                return rest;
        }
    }
    return id_last_part(node_id);
}

// An id without any dot is returned unchanged.
std::string id_last_part(const std::string& node_id) {
    size_t last = node_id.rfind('.');
    return last == std::string::npos ? node_id : node_id.substr(last + 1);
}

// Dicts and None are answered without consulting collections.abc.Mapping; any other object is
// checked against it.
bool is_mapping(py::handle obj) {
    if (PyDict_Check(obj.ptr())) return true;
    if (obj.is_none()) return false;
    return py::isinstance(obj, pyx::attr("collections.abc", "Mapping"));
}

// An empty result means the node can be passed to dbt as a selector. Both the raw id and the
// derived name are checked for a leading '-'. The space check runs only when `spaces` is set.
std::string unselectable_reason(const std::string& node_id, bool spaces) {
    std::string name = node_name(node_id);
    if (node_id.rfind('-', 0) == 0 || name.rfind('-', 0) == 0)
        return "its name '" + name + "' begins with \"-\" and dbt would read it as an option";
    // dbt splits every selector at its spaces, and no quoting keeps one together.
    if (spaces && name.find(' ') != std::string::npos)
        return "its name '" + name + "' holds a space and dbt would read it as two selectors";
    return "";
}

// Raises ValueError naming the id and the reason. Otherwise it returns the selector name, which
// for versioned models keeps the ".v<version>" suffix.
std::string checked_selector(const std::string& node_id) {
    std::string reason = unselectable_reason(node_id);
    if (!reason.empty())
        pyx::raise(PyExc_ValueError,
                   "Refusing to select the node '" + node_id + "' for dbt: " + reason);
    return node_name(node_id);
}

// ---- the target directory's lock ----------------------------------------------------------------

namespace {

// fd is the open directory that holds the flock; depth counts the nested with_target_lock calls in
// this process that share it.
struct HeldLock {
    int fd;
    int depth;
};

// Locks held by this process, by the real path of their directory (C++ values only).
std::map<std::string, HeldLock>& held_locks() {
    // A function-local static, so the map is created on first use. Its keys are real paths, so two
    // spellings of one directory share a single entry and a single flock.
    static std::map<std::string, HeldLock> locks;
    return locks;
}

// Opens `dir` and waits for its exclusive lock; -1 when it cannot be locked.
int lock_directory(const std::string& dir) {
    // O_CLOEXEC keeps child processes started while the lock is held from inheriting the
    // descriptor.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    // The loop only repeats after an interrupted wait (EINTR) whose signal handlers raised
    // nothing.
    while (true) {
        int rc, err;
        {
            // errno is read inside the released block, right after flock, before any Python code
            // can change it.
            py::gil_scoped_release nogil;  // another process may hold it for a whole dbt run
            rc = ::flock(fd, LOCK_EX);
            err = errno;
        }
        if (rc == 0) return fd;
        // PyErr_CheckSignals runs the Python signal handlers; a nonzero result means one raised,
        // so the descriptor is closed and that exception propagates.
        if (err == EINTR) {
            // Ctrl-C while waiting ends the wait with KeyboardInterrupt.
            if (PyErr_CheckSignals() != 0) {
                ::close(fd);
                throw py::error_already_set();
            }
            continue;
        }
        ::close(fd);
        // Any other flock failure returns -1, and the caller then runs its body without the lock.
        return -1;
    }
}

// Runs on scope exit, including when the body throws. Only the outermost holder, whose decrement
// reaches zero, unlocks, closes and erases the entry.
struct LockRelease {
    std::string dir;
    ~LockRelease() {
        auto& locks = held_locks();
        auto it = locks.find(dir);
        if (it == locks.end() || --it->second.depth > 0) return;
        ::flock(it->second.fd, LOCK_UN);
        ::close(it->second.fd);
        locks.erase(it);
    }
};

}  // namespace

// A project without a truthy target_path runs the body unlocked. The first call in this process
// for a directory takes the flock, which serializes separate processes. Nested calls only raise
// the depth, so a body that itself locks the same directory does not deadlock. Every path where
// locking fails still runs the body, just unlocked.
py::object with_target_lock(py::handle self, const std::function<py::object()>& body) {
    py::object target = py::getattr(self, "target_path", py::none());
    if (!pyx::truthy(target)) return body();
    py::object os_path = pyx::imp("os.path");
    std::string dir = pyx::str(pyx::lib::realpath()(target));
    auto& locks = held_locks();
    auto it = locks.find(dir);
    if (it == locks.end()) {
        if (!pyx::truthy(os_path.attr("isdir")(py::str(dir)))) {
            // dbt would create it; a missing parent (a project root that does not exist) is left
            // for the run to report.
            if (!pyx::truthy(os_path.attr("isdir")(pyx::lib::dirname()(py::str(dir)))))
                return body();
            ::mkdir(dir.c_str(), 0777);
        }
        int fd = lock_directory(dir);
        if (fd < 0) return body();
        // The depth starts at 0 and is raised just below, so a fresh entry and a reused one are
        // handled the same way.
        it = locks.emplace(dir, HeldLock{fd, 0}).first;
    }
    ++it->second.depth;
    // Built after the increment, so its decrement always balances it even if body() throws.
    LockRelease release{dir};
    return body();
}

// ---- artifact shapes --------------------------------------------------------------------------

namespace {

// Booleans are tested before numbers because Python's bool is a subclass of int. Anything that is
// not a JSON type falls through to its type name, for example "a set".
std::string json_kind(py::handle value) {
    if (value.is_none()) return "null";
    if (PyBool_Check(value.ptr())) return "a boolean";
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return "a number";
    if (PyUnicode_Check(value.ptr())) return "a string";
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) return "an array";
    if (is_mapping(value)) return "an object";
    return "a " + pyx::str(py::type::handle_of(value).attr("__name__"));
}

}  // namespace

// Reads self.<artifact> (e.g. self.manifest) and returns its `key` mapping. For instance, with
// ("manifest", "nodes", false) and no "nodes", it raises "<manifest_path> is not a dbt manifest
// file: it has no "nodes" object". The path falls back to "<artifact>.json" when the project has
// no <artifact>_path. A key whose value is null counts as missing. fail always raises, so nothing
// after a failed check runs.
py::object artifact_section(py::handle self, const char* artifact, const char* key, bool optional) {
    py::object doc = self.attr(artifact);
    const std::string name(artifact);
    auto fail = [&](const std::string& why) {
        py::object path = py::getattr(self, (name + "_path").c_str(), py::str(name + ".json"));
        pyx::raise(PyExc_ValueError, pyx::str(path) + " is not a dbt " + name + " file: " + why);
    };
    if (!is_mapping(doc)) fail("it holds " + json_kind(doc) + ", not an object");
    py::object value = doc.attr("get")(key);
    if (value.is_none()) {
        if (optional) return py::none();
        fail(std::string("it has no \"") + key + "\" object");
    }
    if (!is_mapping(value))
        fail(std::string("its \"") + key + "\" is " + json_kind(value) + ", not an object");
    return value;
}

// Looks only in sys.modules, so connections are closed only when the DuckDB adapter's connections
// module was imported already. A missing class or close_all_connections method does nothing.
void release_warehouse_environment() {
    // Only an adapter that is loaded already can hold one; nothing is imported here.
    py::object modules = pyx::attr("sys", "modules");
    py::object connections = modules.attr("get")("dbt.adapters.duckdb.connections");
    if (connections.is_none()) return;
    py::object manager = py::getattr(connections, "DuckDBConnectionManager", py::none());
    if (manager.is_none() || !py::hasattr(manager, "close_all_connections")) return;
    manager.attr("close_all_connections")();
}

namespace {

bool has_field(py::handle self, const char* name) {
    return py::hasattr(self, name);
}

// The YAML document of a file read as UTF-8 (the stream, so that error marks name the file).
py::object read_yaml(py::object path) {
    // with_context closes the file after loading, also when the YAML is malformed.
    py::object file = pyx::lib::builtin_open()(path, "encoding"_a = "utf-8");
    return pyx::with_context(file, [&]() { return yaml().attr("load")(file); });
}

// ---- construction ---------------------------------------------------------------------------

void construct(py::object self, py::object dbt_root_path, py::object dialect, py::object version,
               py::object target_path, py::object deferral_target_path, py::object manifest_req,
               py::object catalog_req) {
    // Order matters: dbt_project_yml must be read before the target and macro paths are derived
    // from it, and the artifact paths must exist before mount_manifest or mount_catalog use them.
    // The root's existence is checked only after the mounts.
    auto adjust_path = files::adjust_path;
    self.attr("dbt_root_path") = adjust_path(dbt_root_path);
    self.attr("dialect") = dialect;
    self.attr("version") = version;
    std::vector<int> versions = version_list(version);
    // The vectors compare element by element: [1,5,0] >= [1,5] is true because the longer
    // equal-prefixed vector is greater; [1,4,9] >= [1,5] is false.
    self.attr("dbt1_5") = py::bool_(versions >= std::vector<int>{1, 5});
    self.attr("dbt1_6") = py::bool_(versions >= std::vector<int>{1, 6});
    // target_path is set only when truthy; leaving it unset is what makes get_target_paths derive
    // it.
    if (pyx::truthy(target_path)) self.attr("target_path") = adjust_path(target_path);
    self.attr("get_project_yml_file")();
    self.attr("get_target_paths")();
    self.attr("get_macro_path")();
    if (pyx::truthy(deferral_target_path))
        self.attr("deferral_target_path") = adjust_path(deferral_target_path);
    if (pyx::truthy(manifest_req)) self.attr("mount_manifest")();
    if (pyx::truthy(catalog_req)) self.attr("mount_catalog")();
    py::object root = self.attr("dbt_root_path");
    if (!pyx::lib::exists(root))
        pyx::raise(PyExc_Exception, "Project path do not exist: " + pyx::str(root));
}

// ---- project files and paths --------------------------------------------------------------------

void get_project_yml_file(py::object self) {
    // A missing dbt_project.yml leaves the field None; the path getters below treat a falsy
    // document as no settings.
    py::object path = pyx::lib::path_join()(self.attr("dbt_root_path"), "dbt_project.yml");
    if (!pyx::lib::exists(path)) {
        self.attr("dbt_project_yml") = py::none();
        return;
    }
    self.attr("dbt_project_yml") = read_yaml(path);
}

void get_target_paths(py::object self) {
    py::object join = pyx::lib::path_join();
    py::object root = self.attr("dbt_root_path");
    // Precedence: an explicit target_path, then the DBT_TARGET_PATH setting under the root, then
    // the YAML's target-path, then "target". The YAML key counts only up to version 1.6: "1.6.3"
    // gives [1,6] <= [1,6], so it is used, while "1.7.0" gives [1,7], so "target" is used.
    if (!has_field(self, "target_path")) {
        py::object env_target = pyx::read(pyx::settings::DBT_TARGET_PATH);
        py::object yml = self.attr("dbt_project_yml");
        py::object target;
        if (!env_target.is_none()) {
            target = join(root, env_target);
        } else if (!pyx::truthy(yml)) {
            target = join(root, "target");
        } else {
            std::vector<int> versions = version_list(self.attr("version"));
            std::vector<int> first_two(versions.begin(),
                                       versions.begin() + std::min<size_t>(2, versions.size()));
            if (yml.contains("target-path") && first_two <= std::vector<int>{1, 6})
                target = join(root, yml["target-path"]);
            else
                target = join(root, "target");
        }
        self.attr("target_path") = target;
    }
    // The artifact paths are recomputed from target_path on every call, so they follow any new
    // target_path.
    py::object target = self.attr("target_path");
    self.attr("manifest_path") = join(target, "manifest.json");
    self.attr("catalog_path") = join(target, "catalog.json");
    self.attr("compiled_sql_path") = join(target, "compiled");
    self.attr("run_sql_path") = join(target, "run");
    self.attr("run_results_path") = join(target, "run_results.json");
}

// Each macro-paths entry is joined to the root. With ["macros","extra"] the default root/macros is
// listed and kept; with ["extra","more"] the first, root/extra, is chosen.
py::object get_macro_path(py::object self) {
    py::object join = pyx::lib::path_join();
    py::object root = self.attr("dbt_root_path");
    py::object yml = self.attr("dbt_project_yml");
    py::object fallback = join(root, "macros");
    py::object macro_path = fallback;
    if (pyx::truthy(yml) && yml.contains("macro-paths")) {
        py::list found;
        for (auto entry : yml["macro-paths"]) found.append(join(root, entry));
        // The default directory wins when listed; an empty list keeps it too.
        if (!found.contains(fallback) && py::len(found) > 0) macro_path = found[0];
    }
    self.attr("macro_path") = macro_path;
    return macro_path;
}

// Stores and returns root/dbt_packages, or root joined with packages-install-path when the YAML
// sets it.
py::object get_packages_path(py::object self) {
    py::object join = pyx::lib::path_join();
    py::object root = self.attr("dbt_root_path");
    py::object yml = self.attr("dbt_project_yml");
    py::object packages = join(root, "dbt_packages");
    if (pyx::truthy(yml) && yml.contains("packages-install-path"))
        packages = join(root, yml["packages-install-path"]);
    self.attr("packages_path") = packages;
    return packages;
}

// ---- artifacts ----------------------------------------------------------------------------------

// The parsed JSON file at `path`; a file that is not JSON is named in the error.
py::object load_artifact(py::object path) {
    // Only errors matching json.JSONDecodeError become a ValueError naming the path, with the
    // decode error kept as its cause; other errors, such as a missing file, propagate unchanged.
    try {
        return files::load_orjson(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(pyx::attr("json", "JSONDecodeError"))) throw;
        std::string message = pyx::str(path) + " is not a dbt artifact: it is not valid JSON (" +
                              pyx::str(e.value()) + ")";
        py::raise_from(e, PyExc_ValueError, message.c_str());
        throw py::error_already_set();
    }
}

// Loads the artifact `field` from the file in `path_field`, running `producer` first when the file
// is missing or a fresh run is demanded; `read` false with a force switch unloads the field.
void mount_artifact(py::object self, const char* field, const char* path_field,
                    const char* producer, bool read, bool force_read, bool force_run) {
    // An already loaded mapping is kept unless a read or run is forced. Under the target lock, the
    // producer method runs when the file is missing or a run is forced. With `read` off, a forced
    // call removes a loaded field instead of refreshing it, so stale data does not survive a new
    // run.
    bool loaded = has_field(self, field) && is_mapping(self.attr(field));
    if (loaded && !force_read && !force_run) return;
    py::object path = self.attr(path_field);
    // Another of our processes may be writing the file through its own dbt run.
    with_target_lock(self, [&]() -> py::object {
        if (force_run || !pyx::lib::exists(path)) self.attr(producer)();
        if (read) {
            self.attr(field) = load_artifact(path);
        } else if ((force_read || force_run) && has_field(self, field) &&
                   is_mapping(self.attr(field))) {
            py::delattr(self, field);
        }
        return py::none();
    });
}

// The producer is the project's dbt_parse method, which writes the manifest file.
void mount_manifest(py::object self, py::object read, py::object force_read, py::object force_run) {
    mount_artifact(self, "manifest", "manifest_path", "dbt_parse", pyx::truthy(read),
                   pyx::truthy(force_read), pyx::truthy(force_run));
}

// Takes force_run before force_read, the reverse of mount_manifest's positional order, so
// positional callers must mind it; both are forwarded to mount_artifact by role.
void mount_catalog(py::object self, py::object read, py::object force_run, py::object force_read) {
    mount_artifact(self, "catalog", "catalog_path", "dbt_docs_generate", pyx::truthy(read),
                   pyx::truthy(force_read), pyx::truthy(force_run));
}

// Mounting first makes sure the catalog is loaded, and produced if its file is missing, before it
// is written back to catalog_path.
void save_catalog(py::object self) {
    self.attr("mount_catalog")();
    files::save_orjson(self.attr("catalog_path"), self.attr("catalog"));
}

// Reads under the target lock so a concurrent dbt run does not write the file mid-read; a missing
// file sets and returns None.
py::object get_run_results(py::object self) {
    py::object path = self.attr("run_results_path");
    with_target_lock(self, [&]() -> py::object {
        self.attr("run_results") = pyx::lib::exists(path) ? load_artifact(path) : py::none();
        return py::none();
    });
    return self.attr("run_results");
}

// Loads run_results.json from `dir_path`, stores it on the project and writes it to this project's
// run_results_path.
void dump_run_results_from_dir(py::object self, py::object dir_path) {
    py::object results = files::load_orjson(pyx::lib::path_join()(dir_path, "run_results.json"));
    self.attr("run_results") = results;
    files::save_orjson(self.attr("run_results_path"), results);
}

// ---- DBTArgs ------------------------------------------------------------------------------------

void add_dbt_args(py::module_& m) {
    // The fields without defaults come first, as dataclasses requires. vars uses default_factory
    // so each record gets its own dict. frozen makes assigning a field raise after construction.
    py::object dataclasses = pyx::imp("dataclasses");
    py::object typing = pyx::imp("typing");
    py::object builtins = py::module_::import("builtins");
    py::object field = dataclasses.attr("field");
    py::object opt_str = typing.attr("Optional")[builtins.attr("str")];
    py::object opt_int = typing.attr("Optional")[builtins.attr("int")];
    py::object dict_t =
        typing.attr("Dict")[py::make_tuple(builtins.attr("str"), typing.attr("Any"))];
    py::list fields;
    fields.append(py::make_tuple("profiles_dir", builtins.attr("str")));
    fields.append(py::make_tuple("project_dir", builtins.attr("str")));
    fields.append(py::make_tuple("profile", opt_str, field("default"_a = py::none())));
    fields.append(py::make_tuple("target", opt_str, field("default"_a = py::none())));
    fields.append(
        py::make_tuple("vars", dict_t, field("default_factory"_a = builtins.attr("dict"))));
    fields.append(py::make_tuple("threads", opt_int, field("default"_a = py::none())));
    py::object cls = dataclasses.attr("make_dataclass")("DBTArgs", fields, "frozen"_a = true);
    // Without this, repr and pickling would name make_dataclass's default module instead of this
    // one.
    cls.attr("__module__") = m.attr("__name__");
    cls.attr("__doc__") =
        "The arguments with which dbt's library is configured before a connection is opened.";
    def_method(
        cls, "to_namespace",
        [](py::object self) {
            // asdict copies every value deeply, so the namespace's vars is not the record's.
            py::dict values = pyx::imp("dataclasses").attr("asdict")(self);
            return pyx::attr("argparse", "Namespace")(**values);
        },
        "An argument namespace holding copies of the record's fields.");
    m.attr("DBTArgs") = cls;
}

// ---- the class ----------------------------------------------------------------------------------

void init(py::module_& m) {
    // One round-trip YAML reader and writer for the process: comments and key order are kept.
    py::object yaml = pyx::attr("ruamel.yaml", "YAML")();
    // Mappings indent by 2 and sequences by 4, with each dash offset 2 into that indent.
    yaml.attr("indent")("mapping"_a = 2, "sequence"_a = 4, "offset"_a = 2);
    m.attr("yaml") = yaml;
    add_dbt_args(m);

    // dynamic_attr gives every instance a __dict__, which holds all of the project's fields.
    py::class_<DBTProject> cls(m, "DBTProject", py::dynamic_attr());
    cls.def(py::init<>());
    cls.attr("__doc__") =
        "One dbt project on disk: its paths, artifacts, model graph and dbt runs.";
    // A class attribute, so every instance reads 4 unless it sets its own.
    cls.attr("max_threads") = 4;
    // Copies of a project (for worker processes) carry every field except a live connection and
    // dbt's in-memory manifest, which belong to this process.
    cls.def(py::pickle(
        [](py::object self) {
            // A copy, so popping the live entries does not strip them from the running instance.
            py::dict state = py::dict(self.attr("__dict__"));
            for (const char* live : {"connection", "manifest_obj"})
                if (state.contains(live)) state.attr("pop")(live);
            return state;
        },
        [](py::dict state) { return std::make_pair(DBTProject{}, state); }));

    // The constructor: pybind11's own __init__ makes the instance, then the fields are set.
    py::object base_init = cls.attr("__init__");
    def_method(
        cls, "__init__",
        [base_init](py::object self, py::object dbt_root_path, py::object dialect,
                    py::object version, py::object target_path, py::object deferral_target_path,
                    py::object manifest_req, py::object catalog_req, py::kwargs) {
            // Initializes the C++ value before construct sets any field. The trailing py::kwargs
            // makes unknown keywords accepted and ignored.
            base_init(self);
            construct(self, dbt_root_path, dialect, version, target_path, deferral_target_path,
                      manifest_req, catalog_req);
        },
        py::arg("dbt_root_path"), py::arg("dialect"), py::arg("version"),
        py::arg("target_path") = py::none(), py::arg("deferral_target_path") = py::none(),
        py::arg("manifest_req") = false, py::arg("catalog_req") = false);

    def_method(cls, "mount_manifest", &mount_manifest, py::arg("read") = true,
               py::arg("force_read") = false, py::arg("force_run") = false);
    add_node_methods(m, cls);
    def_method(cls, "mount_catalog", &mount_catalog, py::arg("read") = true,
               py::arg("force_run") = false, py::arg("force_read") = false);
    def_method(cls, "save_catalog", &save_catalog);
    def_method(cls, "get_project_yml_file", &get_project_yml_file);
    def_method(cls, "get_target_paths", &get_target_paths);
    def_method(cls, "get_macro_path", &get_macro_path);
    def_method(cls, "get_packages_path", &get_packages_path);
    add_dbt_methods(m, cls);
    def_method(cls, "get_run_results", &get_run_results);
    def_method(cls, "dump_run_results_from_dir", &dump_run_results_from_dir, py::arg("dir_path"));

    add_profile_methods(m, cls);
    add_run_sql_methods(m, cls);
    add_child_methods(m, cls);
}

}  // namespace

}  // namespace morvalink::cli::project

// The extension module's entry point hands the module to init, which registers yaml, DBTArgs and
// DBTProject on it.
MORVALINK_MODULE(cli_project, m) {
    morvalink::cli::project::init(m);
}
