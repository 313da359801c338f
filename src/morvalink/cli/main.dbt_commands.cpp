// Commands: parse, compile, docs-generate, get and dbt, which run dbt for a project or read its
// settings.
#include "morvalink/cli/dbt/commands.hpp"
#include "morvalink/cli/main.common.hpp"

namespace morvalink::cli::main {

namespace {

py::dict extra_word_settings() {
    return py::dict("allow_extra_args"_a = true, "ignore_unknown_options"_a = true,
                    "allow_interspersed_args"_a = true);
}

// A command that builds the project from the four options, calls one of its dbt methods without
// arguments and prints the dbt outcome.
void register_outcome_command(py::module_& m, py::object app, const char* name, const char* word,
                              const char* method) {
    std::string method_name(method);
    py::object fn = pyx::make_callable(
        MODULE, name, project_params(), [method_name](py::args, py::kwargs kw) -> py::object {
            py::object project = build_project(kw);
            print_outcome(project::DbtOutcome::of(project.attr(method_name.c_str())()));
            return py::none();
        });
    m.attr(name) = fn;
    register_command(app, fn, word);
}

}  // namespace

// parse: dbt parse for the project; prints the dbt outcome.
void register_dbt_commands_parse(py::module_& m, py::object app) {
    register_outcome_command(m, app, "parse", "parse", "dbt_parse");
}

// compile: dbt compile of the named nodes, widened by the depths, with deferral when asked for.
void register_dbt_commands_compile(py::module_& m, py::object app) {
    // Every name goes to dbt's selector.
    std::vector<pyx::Param> params{node_id_param("The node(s) to preview", true)};
    for (auto& p : project_params()) params.push_back(p);
    params.push_back(depth_option("predecessor_depth", 0));
    params.push_back(depth_option("successor_depth", 0));
    params.push_back(optional_text_option("deferral_target_dir"));
    py::object fn =
        pyx::make_callable(MODULE, "compile", params, [](py::args, py::kwargs kw) -> py::object {
            py::object node_id = kw["node_id"];
            long predecessor_depth = kw["predecessor_depth"].cast<long>();
            long successor_depth = kw["successor_depth"].cast<long>();
            py::object deferral = kw["deferral_target_dir"];
            // Selecting more than the one node needs the model graph, and so the manifest.
            bool manifest_req =
                py::len(node_id) > 1 || predecessor_depth > 0 || successor_depth > 0;
            bool defer = !deferral.is_none() && pyx::truthy(deferral);
            py::object project =
                build_project(kw, py::dict("deferral_target_path"_a = deferral,
                                           "manifest_req"_a = py::bool_(manifest_req)));
            print_outcome(project::DbtOutcome::of(project.attr("dbt_compile")(
                node_id, "predecessor_depth"_a = kw["predecessor_depth"],
                "successor_depth"_a = kw["successor_depth"], "defer"_a = py::bool_(defer))));
            return py::none();
        });
    m.attr("compile") = fn;
    register_command(app, fn, "compile");
}

// docs-generate: dbt docs generate without compiling the project.
void register_dbt_commands_docs_generate(py::module_& m, py::object app) {
    register_outcome_command(m, app, "docs_generate", "docs-generate", "dbt_docs_generate");
}

// get: the project's dialect or dbt version, named by the first extra word.
void register_dbt_commands_get(py::module_& m, py::object app) {
    std::vector<pyx::Param> params{ctx_param()};
    for (auto& p : project_params()) params.push_back(p);
    py::object fn =
        pyx::make_callable(MODULE, "get", params, [](py::args, py::kwargs kw) -> py::object {
            py::object project = build_project(kw);
            py::list words = kw["ctx"].attr("args");
            if (py::len(words) == 0)
                pyx::raise(PyExc_ValueError,
                           "get needs a key after its options: dialect or version");
            py::object key = words[0];
            std::string text = pyx::str(key);
            if (py::isinstance<py::str>(key) && (text == "dialect" || text == "version"))
                pyx::print_json(envelope(
                    py::bool_(true), py::str(pyx::str(project.attr(text.c_str()))), py::str("")));
            else
                pyx::print_json(
                    envelope(py::bool_(false), py::str(""), py::str("Unknown key " + text)));
            return py::none();
        });
    m.attr("get") = fn;
    register_command(app, fn, "get", extra_word_settings());
}

// dbt: any dbt command line, passed to the project's dbt runner with the project's own flags. A
// sub-command whose results dbt's later commands read (retry, the result: and source_status:
// selectors) leaves them in the target directory as dbt alone would: dbt writes its JSON artifacts.
void register_dbt_commands_dbt(py::module_& m, py::object app) {
    std::vector<pyx::Param> params{ctx_param()};
    for (auto& p : project_params()) params.push_back(p);
    py::object fn =
        pyx::make_callable(MODULE, "dbt", params, [](py::args, py::kwargs kw) -> py::object {
            py::object project = build_project(kw);
            py::list words = kw["ctx"].attr("args");
            py::bool_ write_json(dbt::commands::leaves_results(words));
            py::object outcome;
            if (!with_failure_envelope([&]() {
                    outcome = project.attr("run_dbt_command")(words, "write_json"_a = write_json);
                }))
                return py::none();
            print_outcome(project::DbtOutcome::of(outcome));
            return py::none();
        });
    m.attr("dbt") = fn;
    register_command(app, fn, "dbt", extra_word_settings(), false);
}

}  // namespace morvalink::cli::main
