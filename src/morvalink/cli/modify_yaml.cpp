// The schema YAML editor: sets a model's description and column descriptions in a dbt properties
// file from a Base64 JSON modifications document, keeping the file's comments and layout.
#include <string>

#include "morvalink/cli/utils/files_and_directories.hpp"
#include "pyx/pyx.hpp"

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
        doc = pyx::attr("json", "loads")(text);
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

// The file's one YAML document, read as UTF-8.
py::object load_schema(py::object yaml, py::object path) {
    py::bytes raw = pyx::attr("pathlib", "Path")(path).attr("read_bytes")();
    py::object text;
    try {
        text = raw.attr("decode")("utf-8");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        reraise_as(
            e, "The schema file " + quoted(path) + " is not UTF-8 text: " + pyx::str(e.value()));
    }
    py::object yaml_error = pyx::attr("ruamel.yaml.error", "YAMLError");
    try {
        return yaml.attr("load")(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(yaml_error.ptr())) throw;
        reraise_as(
            e, "The schema file " + quoted(path) + " is not valid YAML: " + pyx::str(e.value()));
    }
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

}  // namespace

void modify_yaml(py::object yaml_file_path, py::object modifications_data) {
    if (modifications_data.is_none() || !pyx::truthy(modifications_data)) return;
    py::dict doc = decode_document(modifications_data);
    py::object yaml = make_yaml();

    py::object schema = load_schema(yaml, yaml_file_path);
    py::list models = models_of(schema, yaml_file_path);
    py::object model_name = doc["modelName"];
    if (first_named(models, model_name).is_none()) {
        py::object entry = new_map();
        entry["name"] = model_name;
        models.attr("append")(entry);
    }
    py::object model = first_named(models, model_name);
    if (doc.contains("description")) model["description"] = doc["description"];

    py::dict changes = doc["changes"].cast<py::dict>();
    for (auto item : changes) {
        py::list columns = columns_of(model, model_name, yaml_file_path);
        py::object column = first_named(columns, py::reinterpret_borrow<py::object>(item.first));
        if (column.is_none()) {
            py::object entry = new_map();
            entry["name"] = item.first;
            entry["description"] = item.second;
            columns.attr("append")(entry);
        } else {
            column["description"] = item.second;
        }
    }

    // The whole new text is rendered before the file is touched, then replaces it in one step.
    yaml.attr("indent")("mapping"_a = 2, "sequence"_a = 4, "offset"_a = 2);
    py::object stream = pyx::attr("io", "StringIO")();
    yaml.attr("dump")(schema, stream);
    py::bytes data = stream.attr("getvalue")().attr("encode")("utf-8");
    utils::files_and_directories::write_bytes_atomically(yaml_file_path, data);
}

}  // namespace morvalink::cli::modify_yaml

MORVALINK_MODULE(cli_modify_yaml, m) {
    using namespace morvalink::cli::modify_yaml;
    m.def("modify_yaml", &modify_yaml, py::arg("yaml_file_path"),
          py::arg("modifications_data") = py::none(),
          "Sets a model's description and column descriptions in a schema YAML file from a "
          "Base64 JSON modifications document.");
}
