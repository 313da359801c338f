// The schema YAML editor: sets a model's description and column descriptions in a dbt properties
// file from a Base64 JSON modifications document, keeping the file's comments and layout.
#include "morvalink/cli/modify_yaml.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "pyx/lib.hpp"

namespace py = pybind11;

namespace morvalink::cli::modify_yaml {

namespace {

// Replaces the error being handled with a ValueError that says what was wrong with which input;
// the original error stays attached as its cause.
[[noreturn]] void reraise_as(py::error_already_set& e, const std::string& message) {
    py::raise_from(e, PyExc_ValueError, message.c_str());
    throw py::error_already_set();
}

std::string quoted(py::handle obj) {
    return py::repr(obj).cast<std::string>();
}

std::string type_name(py::handle obj) {
    return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

// The modifications document: Base64 (standard alphabet; characters outside it are skipped,
// padding is checked) of the UTF-8 bytes of a JSON object with `modelName` and `changes`.
py::dict decode_document(py::object modifications_data) {
    py::object raw;
    try {
        raw = pyx::attr("base64", "b64decode")(modifications_data);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;  // binascii.Error is a ValueError
        reraise_as(e, "The modifications document is not valid Base64: " + pyx::str(e.value()));
    }
    py::object text;
    try {
        text = raw.attr("decode")("utf-8");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        reraise_as(e, "The modifications document is not UTF-8 text: " + pyx::str(e.value()));
    }
    py::object doc;
    try {
        doc = pyx::lib::json_loads()(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(pyx::attr("json", "JSONDecodeError").ptr())) throw;
        reraise_as(e, "The modifications document is not valid JSON: " + pyx::str(e.value()));
    }
    if (!py::isinstance<py::dict>(doc))
        pyx::raise(PyExc_ValueError,
                   "The modifications document must be a JSON object, not " + type_name(doc));
    py::dict fields = doc.cast<py::dict>();
    for (const char* key : {"modelName", "changes"})
        if (!fields.contains(key))
            pyx::raise(PyExc_ValueError,
                       std::string("The modifications document has no \"") + key + "\" key");
    if (!py::isinstance<py::str>(fields["modelName"]))
        pyx::raise(PyExc_ValueError,
                   "\"modelName\" of the modifications document must be a "
                   "string, not " +
                       type_name(fields["modelName"]));
    if (!py::isinstance<py::dict>(fields["changes"]))
        pyx::raise(PyExc_ValueError,
                   "\"changes\" of the modifications document must be a JSON "
                   "object, not " +
                       type_name(fields["changes"]));
    return fields;
}

// The round-trip reader and writer. Long lines are not re-wrapped and quoted scalars keep their
// quotes, so only the values the edit sets change in the text; the indentation is the fixed one.
py::object make_yaml() {
    py::object yaml = pyx::attr("ruamel.yaml", "YAML")();
    yaml.attr("preserve_quotes") = true;
    yaml.attr("width") = 1 << 20;
    return yaml;
}

// The schema file as read: its one YAML document, and the byte-order mark and line ending that
// the rewrite keeps.
struct Schema {
    py::object doc;
    bool bom = false;
    bool crlf = false;
};

// The file's one YAML document from its bytes, read as UTF-8. A leading UTF-8 byte-order mark is
// remembered, and so is a first line that ends in CR LF.
Schema load_schema(py::object yaml, py::object path, const py::bytes& raw) {
    std::string_view bytes(PyBytes_AS_STRING(raw.ptr()), PyBytes_GET_SIZE(raw.ptr()));
    Schema schema;
    schema.bom = bytes.substr(0, 3) == "\xEF\xBB\xBF";
    std::size_t eol = bytes.find('\n');
    schema.crlf = eol != std::string_view::npos && eol > 0 && bytes[eol - 1] == '\r';
    py::object text;
    try {
        text = raw.attr("decode")(schema.bom ? "utf-8-sig" : "utf-8");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        reraise_as(
            e, "The schema file " + quoted(path) + " is not UTF-8 text: " + pyx::str(e.value()));
    }
    // YAML reads CR LF as a line break anyway; comments keep their text without the CR.
    if (schema.crlf) text = text.attr("replace")("\r\n", "\n");
    py::object yaml_error = pyx::attr("ruamel.yaml.error", "YAMLError");
    try {
        schema.doc = yaml.attr("load")(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(yaml_error.ptr())) throw;
        reraise_as(
            e, "The schema file " + quoted(path) + " is not valid YAML: " + pyx::str(e.value()));
    }
    return schema;
}

// The document's new text as bytes, with the fixed indentation and the file's own byte-order mark
// and line ending.
py::bytes dump_schema(py::object yaml, const Schema& schema) {
    yaml.attr("indent")("mapping"_a = 2, "sequence"_a = 4, "offset"_a = 2);
    py::object stream = pyx::lib::string_io()();
    yaml.attr("dump")(schema.doc, stream);
    py::object text = stream.attr("getvalue")();
    // Every line break of the written text is a "\n" (the writer's own line-break setting misses
    // comments), and scalars hold no raw CR: each one becomes CR LF.
    if (schema.crlf) text = text.attr("replace")("\n", "\r\n");
    py::bytes data = text.attr("encode")("utf-8");
    if (!schema.bom) return data;
    py::object marked = py::bytes("\xEF\xBB\xBF") + data;
    return marked.cast<py::bytes>();
}

// The `models` list of the document, after checking that every entry is a mapping with a name.
py::list models_of(py::object doc, py::object path) {
    if (!py::isinstance<py::dict>(doc) || !doc.contains("models"))
        pyx::raise(PyExc_ValueError,
                   "The schema file " + quoted(path) + " has no top-level \"models\" mapping key");
    py::object models = doc["models"];
    if (!py::isinstance<py::list>(models))
        pyx::raise(PyExc_ValueError,
                   "\"models\" in " + quoted(path) + " must be a list, not " + type_name(models));
    py::list list = models.cast<py::list>();
    for (std::size_t i = 0; i < list.size(); ++i) {
        py::object entry = list[i];
        if (!py::isinstance<py::dict>(entry) || !entry.contains("name"))
            pyx::raise(PyExc_ValueError, "Entry " + std::to_string(i) + " of \"models\" in " +
                                             quoted(path) + " is not a mapping with a \"name\"");
    }
    return list;
}

// The first entry of `entries` whose `name` equals `name` (Python equality), or None. Mappings
// are asked through their own `in`, which also sees keys merged in from an anchor.
py::object first_named(const py::list& entries, const py::object& name) {
    for (auto item : entries) {
        py::object entry = py::reinterpret_borrow<py::object>(item);
        if (entry.contains("name") && py::object(entry["name"]).equal(name)) return entry;
    }
    return py::none();
}

py::object new_map() {
    return pyx::attr("ruamel.yaml.comments", "CommentedMap")();
}

// The model's `columns` list (added empty when missing), after checking its shape.
py::list columns_of(py::object model, py::object model_name, py::object path) {
    if (!model.contains("columns"))
        model["columns"] = pyx::attr("ruamel.yaml.comments", "CommentedSeq")();
    py::object columns = model["columns"];
    std::string where = "model " + quoted(model_name) + " in " + quoted(path);
    if (!py::isinstance<py::list>(columns))
        pyx::raise(PyExc_ValueError,
                   "\"columns\" of " + where + " must be a list, not " + type_name(columns));
    py::list list = columns.cast<py::list>();
    for (std::size_t i = 0; i < list.size(); ++i)
        if (!py::isinstance<py::dict>(list[i]))
            pyx::raise(PyExc_ValueError, "Entry " + std::to_string(i) + " of \"columns\" of " +
                                             where + " is not a mapping");
    return list;
}

// A model's column entries by name, so that each change finds its column in one look-up: the first
// entry of each name, in list order. An entry without `name` matches nothing; neither does one
// whose name cannot be hashed (a list or a mapping, never equal to a column name from the JSON
// document).
class Columns {
  public:
    explicit Columns(py::list entries) : entries_(std::move(entries)) {
        for (auto entry : entries_) index(py::reinterpret_borrow<py::object>(entry));
    }

    // Sets the description of the first column named `name`, or appends a new column entry.
    void set(py::handle name, py::handle description) {
        PyObject* found = PyDict_GetItemWithError(first_.ptr(), name.ptr());
        if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (found != nullptr) {
            py::reinterpret_borrow<py::object>(found)["description"] = description;
            return;
        }
        py::object entry = new_map();
        entry["name"] = name;
        entry["description"] = description;
        // Appended as to a plain list: the sequence's own insert re-sorts its comment positions
        // on every call, and an entry at the end moves none of them.
        entries_.append(entry);
        index(entry);
    }

  private:
    void index(py::object entry) {
        if (!entry.contains("name")) return;
        py::object name = entry["name"];
        if (PyObject_Hash(name.ptr()) == -1) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            return;
        }
        if (PyDict_SetDefault(first_.ptr(), name.ptr(), entry.ptr()) == nullptr)
            throw py::error_already_set();
    }

    py::list entries_;
    py::dict first_;
};

// Holds the edit lock of one schema file while an edit runs. Edits of one file take turns: each
// waits for an exclusive flock on a lock file beside it (".NAME.lock", a name dbt never reads as a
// properties file) and removes it when done, while still holding it; a waiter that then finds
// another file, or none, under that name starts again. Where no lock file can be made (a folder the
// process may not write) the schema file itself is locked: it is then written in place, so it
// stays the same file. It is also locked when it has several names, whose lock files differ.
class EditLock {
  public:
    explicit EditLock(py::object target) : os_(pyx::imp("os")) {
        lock_path_ = pyx::hidden_beside(target, ".lock");
        while (lock_fd_.is_none()) {
            py::object fd;
            try {
                fd = os_.attr("open")(
                    lock_path_, os_.attr("O_RDONLY") | os_.attr("O_CREAT") | os_.attr("O_CLOEXEC"),
                    0666);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_OSError)) throw;
                return;
            }
            pyx::on_failure([&]() { lock_fd_ = locked_if_current(fd); },
                            [&]() { os_.attr("close")(fd); });
        }
    }

    // Reads the whole schema file at `target` (locking it too where needed, see above).
    py::bytes read(py::object target) {
        file_fd_ = os_.attr("open")(target, os_.attr("O_RDONLY") | os_.attr("O_CLOEXEC"));
        if (lock_fd_.is_none() ||
            os_.attr("fstat")(file_fd_).attr("st_nlink").cast<long long>() > 1)
            flock(file_fd_);
        py::object f = pyx::lib::builtin_open()(file_fd_, "rb", "closefd"_a = false);
        return pyx::with_context(f, [&]() { return f.attr("read")(); });
    }

    // Removes the lock file and lets the next edit in.
    void release() {
        if (!lock_fd_.is_none()) {
            try {
                os_.attr("unlink")(lock_path_);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_OSError)) throw;  // a folder made read-only meanwhile
            }
        }
        for (py::object* fd : {&file_fd_, &lock_fd_})
            if (!fd->is_none()) os_.attr("close")(std::exchange(*fd, py::none()));
    }

  private:
    void flock(py::handle fd) { pyx::attr("fcntl", "flock")(fd, pyx::attr("fcntl", "LOCK_EX")); }

    // `fd` once it is locked and the lock file's name still leads to it; None otherwise.
    py::object locked_if_current(py::object fd) {
        flock(fd);
        py::object now;
        try {
            now = os_.attr("stat")(lock_path_);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileNotFoundError)) throw;
            os_.attr("close")(fd);
            return py::none();
        }
        py::object held = os_.attr("fstat")(fd);
        if (py::object(now.attr("st_ino")).equal(held.attr("st_ino")) &&
            py::object(now.attr("st_dev")).equal(held.attr("st_dev")))
            return fd;
        os_.attr("close")(fd);
        return py::none();
    }

    py::object os_;
    py::object lock_path_;
    py::object lock_fd_ = py::none();
    py::object file_fd_ = py::none();
};

// Applies the modifications document `doc` to the loaded document of the schema file at `path`.
void apply(py::dict doc, py::object schema, py::object path) {
    py::list models = models_of(schema, path);
    py::object model_name = doc["modelName"];
    if (first_named(models, model_name).is_none()) {
        py::object entry = new_map();
        entry["name"] = model_name;
        models.attr("append")(entry);
    }
    py::object model = first_named(models, model_name);
    if (doc.contains("description")) model["description"] = doc["description"];

    py::dict changes = doc["changes"].cast<py::dict>();
    if (changes.empty()) return;
    Columns columns(columns_of(model, model_name, path));
    for (auto item : changes) columns.set(item.first, item.second);
}

}  // namespace

void modify_yaml(py::object yaml_file_path, py::object modifications_data) {
    if (modifications_data.is_none() || !pyx::truthy(modifications_data)) return;
    py::dict doc = decode_document(modifications_data);
    py::object yaml = make_yaml();

    // The whole read, edit and write happens under the file's edit lock, so that concurrent edits
    // each see the one before. The new text is rendered before the file is touched.
    py::object target = pyx::lib::realpath()(yaml_file_path);
    EditLock lock(target);
    pyx::finally(
        [&]() {
            Schema schema = load_schema(yaml, yaml_file_path, lock.read(target));
            apply(doc, schema.doc, yaml_file_path);
            pyx::write_bytes_atomically(target, dump_schema(yaml, schema));
        },
        [&]() { lock.release(); });
}

}  // namespace morvalink::cli::modify_yaml

MORVALINK_MODULE(cli_modify_yaml, m) {
    using namespace morvalink::cli::modify_yaml;
    m.def("modify_yaml", &modify_yaml, py::arg("yaml_file_path"),
          py::arg("modifications_data") = py::none(),
          "Sets a model's description and column descriptions in a schema YAML file from a "
          "Base64 JSON modifications document.");
}
