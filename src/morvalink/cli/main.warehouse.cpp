// Commands: validate, describe and preview, the warehouse checks of named nodes.
#include "morvalink/cli/dbt/errors.hpp"
#include "morvalink/cli/main.common.hpp"
#include "morvalink/cli/preview/_pool.hpp"
#include "morvalink/cli/preview/describe.hpp"
#include "morvalink/cli/preview/query.hpp"
#include "morvalink/cli/preview/validate.hpp"

namespace morvalink::cli::main {

namespace {

bool defer_flag(const py::kwargs& kw) {
    py::object dir = kw["deferral_target_dir"];
    return !dir.is_none() && pyx::truthy(dir);
}

// Prints the worker's envelope through DBTError.adj_dbt_output, inside the failure handler.
void run_check(const std::function<py::object()>& call) {
    with_failure_envelope([&] {
        py::object result = call();
        pyx::print_json(
            dbt::errors::adj_dbt_output(result["success"], result["stdout"], result["stderr"]));
    });
}

std::vector<pyx::Param> params_with(const char* help, std::vector<pyx::Param> own) {
    std::vector<pyx::Param> params{node_id_param(help)};
    for (auto& p : project_params()) params.push_back(p);
    for (auto& p : own) params.push_back(p);
    params.push_back(optional_text_option("deferral_target_dir"));
    return params;
}

// Starts the pool's fork server as soon as the command knows it will use the pool, so that the
// workers' libraries load while the project is opened and compiled.
void start_pool_early(const py::kwargs& kw, const char* module, const char* worker) {
    morvalink::cli::preview::pool::start_early(pyx::str(kw["dialect"].attr("value")),
                                               py::len(kw["node_id"]), module, worker);
}

// Loaded only when a check needs the manifest before the worker: a recompile of one node
// compiles that node itself.
bool manifest_required(const py::kwargs& kw) {
    if (!pyx::truthy(kw["recompile"])) return true;
    return py::len(kw["node_id"]) > 1;
}

}  // namespace

// validate: each node's compiled SQL checked by the warehouse.
void register_warehouse_validate(py::module_& m, py::object app) {
    auto params = params_with("The node(s) to validate", {bool_option("only_check_database", true),
                                                          bool_option("recompile", true)});
    py::object fn =
        pyx::make_callable(MODULE, "validate", params, [](py::args, py::kwargs kw) -> py::object {
            bool manifest_req = manifest_required(kw);
            bool catalog_req = !pyx::truthy(kw["only_check_database"]);
            start_pool_early(kw, "morvalink.cli.preview.validate",
                             catalog_req ? "get_validation" : "get_validation_dialect");
            py::object project = build_project(
                kw, py::dict("deferral_target_path"_a = kw["deferral_target_dir"],
                             "manifest_req"_a = manifest_req, "catalog_req"_a = catalog_req));
            run_check([&] {
                return preview::validate::get_validation_parallel(
                    project, kw["node_id"], py::none(), kw["recompile"], kw["only_check_database"],
                    py::bool_(defer_flag(kw)));
            });
            return py::none();
        });
    m.attr("validate") = fn;
    register_command(app, fn, "validate");
}

// describe: each node's columns, written into the catalog by default.
void register_warehouse_describe(py::module_& m, py::object app) {
    auto params = params_with("The node(s) to validate", {bool_option("update", true)});
    py::object fn =
        pyx::make_callable(MODULE, "describe", params, [](py::args, py::kwargs kw) -> py::object {
            start_pool_early(kw, "morvalink.cli.preview.describe", "describe");
            py::object project =
                build_project(kw, py::dict("deferral_target_path"_a = kw["deferral_target_dir"]));
            run_check([&] {
                return preview::describe::describe_parallel(project, kw["node_id"], kw["update"],
                                                            py::bool_(defer_flag(kw)));
            });
            return py::none();
        });
    m.attr("describe") = fn;
    register_command(app, fn, "describe");
}

// preview: the first rows of each node.
void register_warehouse_preview(py::module_& m, py::object app) {
    auto params = params_with("The node(s) to preview",
                              {bool_option("recompile", true), int_option("limit", 100)});
    py::object fn =
        pyx::make_callable(MODULE, "preview", params, [](py::args, py::kwargs kw) -> py::object {
            start_pool_early(kw, "morvalink.cli.preview.query", "query_preview");
            py::object project =
                build_project(kw, py::dict("deferral_target_path"_a = kw["deferral_target_dir"],
                                           "manifest_req"_a = manifest_required(kw)));
            run_check([&] {
                return preview::query::query_preview_parallel(project, kw["node_id"], py::none(),
                                                              kw["limit"], kw["recompile"],
                                                              py::bool_(defer_flag(kw)));
            });
            return py::none();
        });
    m.attr("preview") = fn;
    register_command(app, fn, "preview");
}

}  // namespace morvalink::cli::main
