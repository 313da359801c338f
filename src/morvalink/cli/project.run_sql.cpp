// DBTProject: the run SQL file of each selected node, written by one dbt run per node in a
// forked child process.
#include <string>
#include <vector>

#include "morvalink/cli/project.parts.hpp"
#include "pyx/lib.hpp"

namespace morvalink::cli::project {

namespace {

// Stops a child that is still running and collects its exit.
void stop(py::object child) {
    if (pyx::truthy(child.attr("is_alive")())) child.attr("terminate")();
    child.attr("join")();
}

py::tuple generate_run_sql_files(py::object self, py::object node_ids, py::object write_json,
                                 py::object dbt_cache, py::object predecessor_depth,
                                 py::object successor_depth, py::object update_manifest,
                                 py::object prevent_recursion, py::object time_limit,
                                 py::object time_increment) {
    if (!node_ids.is_none())  // the requested names are refused before the parse runs
        for (auto id : node_ids) checked_selector(pyx::str(id));
    self.attr("mount_manifest")("force_run"_a = true);
    py::list base;
    base.append("run");
    if (pyx::truthy(prevent_recursion)) base.append("-f");

    py::list ids;
    if (!node_ids.is_none() && pyx::truthy(node_ids))
        ids =
            pyx::to_list(self.attr("get_node_list")(node_ids, predecessor_depth, successor_depth));
    else
        ids = pyx::to_list(artifact_section(self, "manifest", "nodes").attr("keys")());

    // Every node's name reaches a dbt command line: all are checked before the first run.
    for (auto id : ids) checked_selector(pyx::str(id));

    const double limit = time_limit.cast<double>();
    const double step = time_increment.cast<double>();
    py::object context = pyx::attr("multiprocessing", "get_context")("fork");
    py::dict outcomes;
    for (auto id : ids) {
        py::object node_id = py::reinterpret_borrow<py::object>(id);
        py::object path = self.attr("get_compiled_sql_path")(node_id, "get_run_sql"_a = true);
        if (path.is_none()) {  // the manifest does not hold the node: nothing to run
            outcomes[node_id] = false;
            continue;
        }
        if (pyx::lib::exists(path)) pyx::lib::os_remove()(path);
        py::list command = pyx::to_list(base);
        command.append("-s");
        command.append(py::str(checked_selector(pyx::str(node_id))));
        py::object child = context.attr("Process")(
            "target"_a = self.attr("run_dbt_command"), "args"_a = py::make_tuple(command),
            "kwargs"_a = py::dict("write_json"_a = write_json, "dbt_cache"_a = dbt_cache,
                                  "use_manifest_obj"_a = true));
        child.attr("start")();
        child.attr("join")(time_limit);
        double counter = 0;
        while (true) {
            if (pyx::lib::exists(path)) {
                stop(child);
                outcomes[node_id] = true;
                break;
            }
            if (counter > limit || !pyx::truthy(child.attr("is_alive")())) {
                stop(child);  // never two dbt runs of the project at once
                outcomes[node_id] = false;
                break;
            }
            counter += step;
            pyx::attr("time", "sleep")(time_increment);
        }
    }
    if (pyx::truthy(update_manifest)) self.attr("mount_manifest")("force_read"_a = true);

    bool all_true = true;
    for (auto item : outcomes)
        if (!pyx::truthy(item.second)) all_true = false;
    return DbtOutcome{pyx::lib::json_dumps()(outcomes), py::str(""), py::bool_(all_true)}
        .to_python();
}

}  // namespace

void add_run_sql_methods(py::module_&, py::object cls) {
    def_method(cls, "generate_run_sql_files", &generate_run_sql_files,
               py::arg("node_ids") = py::none(), py::arg("write_json") = true,
               py::arg("dbt_cache") = false, py::arg("predecessor_depth") = 0,
               py::arg("successor_depth") = 0, py::arg("update_manifest") = false,
               py::arg("prevent_recursion") = false, py::arg("time_limit") = 10,
               py::arg("time_increment") = 0.1,
               "Writes each selected node's run SQL file through one dbt run per node; returns "
               "(JSON of node id -> written, \"\", all written).");
}

}  // namespace morvalink::cli::project
