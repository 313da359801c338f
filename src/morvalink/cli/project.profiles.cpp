// DBTProject: profiles.yml and the active target, the warehouse connection, and the temporary
// profile and schema overrides (on a private copy of profiles.yml; the user's file is only read).
#include <optional>
#include <string>

#include "morvalink/cli/dbt/profile_helpers.hpp"
#include "morvalink/cli/project.parts.hpp"
#include "pyx/lib.hpp"
#include "pyx/settings.hpp"
#include "pyx/signals.hpp"

namespace morvalink::cli::project {

namespace {

bool dbt1_5(py::handle self) {
    return pyx::truthy(self.attr("dbt1_5"));
}

// Renders a profile or target name that holds Jinja (env_var(...)) as dbt renders profiles:
// with dbt's profile renderer in the invocation context that dbt sets up for each run (dbt 1.8
// reads the environment through it; outside a dbt run there is none), made from the environment
// as it is now and taken away afterwards. Only the name is rendered: the rest of the document
// keeps its Jinja.
py::object rendered(py::object value) {
    if (!py::isinstance<py::str>(value) || pyx::str(value).find("{") == std::string::npos)
        return value;
    auto render = [&]() -> py::object {
        return pyx::attr("dbt.config.renderer", "ProfileRenderer")(py::dict())
            .attr("render_value")(value);
    };
    py::object context;
    try {
        context = pyx::imp("dbt_common.context");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return render();  // dbt before 1.8 reads os.environ itself
    }
    py::object env = py::dict(pyx::lib::environ());
    py::object var = context.attr("reliably_get_invocation_var")();
    py::object token = var.attr("set")(context.attr("InvocationContext")(env));
    return pyx::finally(render, [&]() { var.attr("reset")(token); });
}

// The directory of profiles.yml: the private one of the innermost override running for the
// project, else the one dbt finds when it runs in the project root: DBT_PROFILES_DIR ("~" expanded,
// a relative one taken against the project root), then the project root, then ~/.dbt.
py::list override_dirs(py::object self, bool create);

py::object profiles_dir(py::object self) {
    py::list overrides = override_dirs(self, false);
    if (py::len(overrides)) return overrides[py::len(overrides) - 1];
    py::object join = pyx::lib::path_join();
    py::object root = self.attr("dbt_root_path");
    py::object env = pyx::read(pyx::settings::DBT_PROFILES_DIR);
    if (!env.is_none()) {
        py::object dir = pyx::lib::expanduser()(env);
        return join(root, dir);  // an absolute directory stands alone
    }
    py::object local = join(root, "profiles.yml");
    if (pyx::lib::exists(local)) return pyx::lib::dirname()(local);
    py::object home = join(pyx::lib::expanduser()("~"), ".dbt", "profiles.yml");
    if (pyx::lib::exists(home)) return pyx::lib::dirname()(home);
    pyx::raise(PyExc_Exception, "Could not find profiles.yml file");
}

py::object profiles_file(py::object self) {
    return pyx::lib::path_join()(profiles_dir(self), "profiles.yml");
}

py::bytes read_bytes(py::object path) {
    return pyx::lib::path_cls()(path).attr("read_bytes")();
}

py::object parse_profiles(const py::bytes& raw) {
    py::object text = raw.attr("decode")("utf-8");
    return yaml().attr("load")(text);
}

py::bytes dump_profiles(py::object doc) {
    py::object stream = pyx::lib::string_io()();
    yaml().attr("dump")(doc, stream);
    return stream.attr("getvalue")().attr("encode")("utf-8");
}

// The settings mapping of the target that dbt uses, inside `doc`: the profile named by
// DBT_PROFILE or the project file, its target named by DBT_TARGET or its "target" entry (dbt
// 1.5 and later read both variables; earlier versions read neither).
py::object active_target(py::object self, py::object doc) {
    self.attr("get_project_yml_file")();
    py::object project = self.attr("dbt_project_yml");
    if (project.is_none() || !pyx::truthy(project))
        pyx::raise(PyExc_Exception, "No dbt project yml found");
    py::object profile_name = dbt1_5(self) ? pyx::read(pyx::settings::DBT_PROFILE) : py::none();
    if (profile_name.is_none()) profile_name = rendered(project[py::str("profile")]);
    if (!is_mapping(doc) || !doc.contains(profile_name))
        // dbt's own error for a profile that profiles.yml does not have.
        pyx::raise(pyx::attr("dbt.exceptions", "DbtProjectError"),
                   "Could not find profile named '" + pyx::str(profile_name) + "'");
    py::object profile = doc[profile_name];
    py::object target_name = dbt1_5(self) ? pyx::read(pyx::settings::DBT_TARGET) : py::none();
    if (target_name.is_none())
        target_name = rendered(profile.attr("get")("target", py::str("default")));
    if (is_mapping(profile)) {
        py::object outputs = profile.attr("get")("outputs");
        if (is_mapping(outputs) && outputs.contains(target_name)) return outputs[target_name];
    }
    // No such target (an empty name, say): dbt's own check raises dbt's own error, which names
    // the profile, the target and the targets the profile has.
    return pyx::attr("dbt.config.profile", "Profile")
        .attr("_get_profile_data")(profile, profile_name, target_name);
}

py::tuple get_profile_target(py::object self) {
    py::object doc = parse_profiles(read_bytes(profiles_file(self)));
    return py::make_tuple(doc, active_target(self, doc));
}

void get_db(py::object self, py::object force_read) {
    if (py::hasattr(self, "db") && !pyx::truthy(force_read)) return;
    py::object target = get_profile_target(self)[1];
    if (target.contains("project"))
        self.attr("db") = target[py::str("project")];
    else if (target.contains("database"))
        self.attr("db") = target[py::str("database")];
    else
        pyx::raise(PyExc_Exception, "No database name found in profile target");
}

// dbt's event manager, wherever this dbt version keeps it (None when it has none).
py::object event_manager() {
    try {
        return pyx::attr("dbt_common.events.event_manager_client", "get_event_manager")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    }
    try {
        return pyx::attr("dbt.events.functions", "EVENT_MANAGER");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    }
    return py::none();
}

void get_dbt_connection(py::object self) {
    py::object factory = pyx::imp("dbt.adapters.factory");
    py::object RuntimeConfig = pyx::attr("dbt.config", "RuntimeConfig");
    py::object set_from_args = pyx::attr("dbt.flags", "set_from_args");

    py::object dir = profiles_dir(self);
    // dbt before 1.5 parses `vars` from YAML text; later versions take the mapping.
    py::object vars = dbt1_5(self) ? py::object(py::dict()) : py::object(py::str("{}"));
    py::object profile = dbt1_5(self) ? pyx::read(pyx::settings::DBT_PROFILE) : py::none();
    py::object target = dbt1_5(self) ? pyx::read(pyx::settings::DBT_TARGET) : py::none();
    py::object args = args_class()(
        "profiles_dir"_a = dir, "project_dir"_a = self.attr("dbt_root_path"), "profile"_a = profile,
        "target"_a = target, "vars"_a = vars, "threads"_a = py::none());
    set_from_args(args.attr("to_namespace")(), args);
    py::tuple parts = RuntimeConfig.attr("collect_parts")(args);
    py::object config = RuntimeConfig.attr("from_parts")(parts[0], parts[1], args);
    factory.attr("reset_adapters")();

    // Registering the adapter writes no dbt log lines; the loggers come back however it ends.
    py::object register_adapter = factory.attr("register_adapter");
    py::object manager = event_manager();
    py::object saved = py::none();
    if (!manager.is_none()) saved = manager.attr("loggers");
    if (!manager.is_none()) manager.attr("loggers") = py::list();
    pyx::finally(
        [&]() {
            py::object params =
                pyx::attr("inspect", "signature")(register_adapter).attr("parameters");
            if (params.contains("mp_context"))  // dbt 1.8 registers with a process context
                register_adapter(config, pyx::attr("dbt.mp_context", "get_mp_context")());
            else
                register_adapter(config);
        },
        [&]() {
            if (!manager.is_none()) manager.attr("loggers") = saved;
        });

    py::object adapter = factory.attr("get_adapter")(config);
    py::object letters = pyx::attr("string", "ascii_letters");
    py::object name =
        py::str("").attr("join")(pyx::attr("random", "choices")(letters, "k"_a = 100));
    self.attr("connection") = adapter.attr("connections").attr("set_connection_name")(name);
}

void update_profile(py::object self, py::object details) {
    // A new profiles.yml is private to its owner: profiles hold passwords.
    pyx::write_bytes_atomically(profiles_file(self), dump_profiles(details), 0600);
}

void apply_rules(py::object target, py::object rules) {
    for (auto item : py::dict(rules)) {
        py::object key = py::reinterpret_borrow<py::object>(item.first);
        py::object rule = py::reinterpret_borrow<py::object>(item.second);
        py::object value = rule[py::str("value")];
        if (target.contains(key) || pyx::truthy(rule.attr("get")("add_if_missing", false))) {
            target[key] = value;
            continue;
        }
        py::object alternatives = rule.attr("get")("alternative_keys");
        if (alternatives.is_none()) continue;
        for (auto alt : alternatives) {
            if (target.contains(alt)) {
                target[alt] = value;
                break;
            }
        }
    }
}

// ---- private profiles for one call ----------------------------------------------------------
//
// An override never writes the user's profiles.yml. The overridden call runs with a private copy
// of it, in a temporary directory of its own, that the project hands to each dbt run (through
// "--profiles-dir") and to its own profile reads; the directory is removed when the call ends.
// Overrides nest: an inner one copies the outer one's private file.

// The project's stack of private profiles directories, innermost last.
py::list override_dirs(py::object self, bool create) {
    py::dict fields = self.attr("__dict__");
    if (!fields.contains(PROFILES_OVERRIDE_FIELD)) {
        if (!create) return py::list();
        fields[PROFILES_OVERRIDE_FIELD] = py::list();
    }
    return fields[PROFILES_OVERRIDE_FIELD];
}

void remove_dir(py::object dir) {
    pyx::lib::rmtree()(dir, "ignore_errors"_a = true);
}

// Writes `data` as profiles.yml into a new private directory (mode 0700, the file 0600: profiles
// hold passwords) and returns the directory.
py::object private_profiles(const py::bytes& data) {
    py::object dir = pyx::lib::mkdtemp()("prefix"_a = "morvalink-profiles-");
    pyx::on_failure(
        [&]() {
            pyx::write_bytes_atomically(pyx::lib::path_join()(dir, "profiles.yml"), data, 0600);
        },
        [&]() { remove_dir(dir); });
    return dir;
}

// Runs `body` with `dir` as the project's innermost private profiles directory; the directory is
// removed afterwards, however the body ends. A SIGTERM, SIGHUP or SIGQUIT that would end the
// process on the spot (outside a command, which such a signal interrupts instead) removes it
// first, up to its removal.
py::object with_private_profiles(py::object proj, py::object dir,
                                 const std::function<py::object()>& body) {
    py::list stack = override_dirs(proj, true);
    auto done = [&]() {
        if (py::len(stack) && py::object(stack[py::len(stack) - 1]).is(dir)) stack.attr("pop")();
        remove_dir(dir);
    };
    // Ends after `done`, which it covers too.
    std::optional<pyx::CleanUpOnTermination> guard;
    return pyx::finally(
        [&]() {
            guard.emplace([dir]() {
                py::error_scope pending;
                try {
                    remove_dir(dir);
                } catch (py::error_already_set& e) {
                    e.discard_as_unraisable("removing a private profiles directory");
                }
            });
            stack.append(dir);
            return body();
        },
        done);  // an error of `done` replaces the call's error
}

// The patch wrapper: the project (first argument) runs `method` with the table's rule set
// applied to its active target, in a private copy of profiles.yml; the user's file is only read.
py::object patched_call(py::object wrapper, py::args args, py::kwargs kwargs) {
    return call_with_dialect_entry(
        wrapper, "_morvalink_rules", args, kwargs,
        [](py::object proj, py::object rules, const std::function<py::object()>& call) {
            py::object doc = parse_profiles(read_bytes(profiles_file(proj)));
            apply_rules(active_target(proj, doc), rules);
            py::object dir = private_profiles(dump_profiles(doc));
            return with_private_profiles(proj, dir, call);
        });
}

// The schema wrapper: binds the call to the function's parameters, takes the schema from the
// named one and runs the function under the profile override that puts it in the target.
py::object schema_call(py::object wrapper, py::args args, py::kwargs kwargs) {
    py::object func = wrapper.attr("__wrapped__");
    py::str name = wrapper.attr("_morvalink_schema_arg");
    py::object signature = pyx::attr("inspect", "signature")(func);
    py::object bound = signature.attr("bind")(*args, **kwargs);
    bound.attr("apply_defaults")();
    py::object schema = py::none();
    py::object params = signature.attr("parameters");
    if (params.contains(name)) {
        py::object kind = params[name].attr("kind");
        py::object Parameter = pyx::attr("inspect", "Parameter");
        if (!kind.equal(Parameter.attr("VAR_POSITIONAL")) &&
            !kind.equal(Parameter.attr("VAR_KEYWORD")))
            schema = bound.attr("arguments").attr("get")(name);
    }
    if (schema.is_none()) pyx::raise(PyExc_ValueError, pyx::str(name) + " argument is required");

    py::object table = pyx::attr("copy", "deepcopy")(dbt::profile_helpers::schema_helper());
    for (auto rule_set : table.attr("values")())
        for (auto rule : rule_set.attr("values")()) rule[py::str("value")] = schema;
    return patch_profile_temporarily(table)(func)(*args, **kwargs);
}

}  // namespace

py::object patch_profile_temporarily(py::object dialect_attribute_dict) {
    return pyx::make_decorator(&patched_call, "_morvalink_rules", dialect_attribute_dict);
}

py::object set_schema_temporarily(py::str schema_arg_name) {
    return pyx::make_decorator(&schema_call, "_morvalink_schema_arg", schema_arg_name, "func");
}

void add_profile_methods(py::module_&, py::object cls) {
    def_method(cls, "get_profiles_dir", &profiles_dir,
               "The directory of profiles.yml, found as dbt finds it.");
    def_method(cls, "get_profile_target", &get_profile_target,
               "(profiles document, settings of the active target).");
    def_method(cls, "update_profile", &update_profile, py::arg("details"),
               "Writes the profiles document to profiles.yml.");
    def_method(cls, "get_dbt_connection", &get_dbt_connection,
               "Opens a named warehouse connection through dbt's adapter; sets `connection`.");
    py::object staticmethod = pyx::attr("builtins", "staticmethod");
    cls.attr("patch_profile_temporarily") = staticmethod(py::cpp_function(
        &patch_profile_temporarily, py::arg("dialect_attribute_dict"),
        "Decorator factory: the method runs with the dialect's profile-key rules applied to the "
        "active target, in a private copy of profiles.yml removed afterwards."));
    cls.attr("set_schema_temporarily") = staticmethod(py::cpp_function(
        &set_schema_temporarily, py::arg("schema_arg_name"),
        "Decorator factory: the function runs with the schema from its argument "
        "`schema_arg_name` in the active target of a private copy of profiles.yml."));
    def_method(cls, "get_db", &get_db, py::arg("force_read") = false,
               "Sets `db` from the active target's \"project\" or \"database\".");
}

}  // namespace morvalink::cli::project
