// DBTTransition: the main branch's artifacts and the working copy of one change, paired as the
// before and after projects of a slim CI build (packages installed, the main manifest loaded,
// deferral pointed at the main artifacts, the last run's results seeded for retry).
#include "morvalink/cli/transition.hpp"

#include "morvalink/cli/project.hpp"
#include "pyx/lib.hpp"

namespace morvalink::cli::transition {

namespace {

const char* MODULE = "morvalink.cli.transition";

py::list one_word(const char* word) {
    py::list words;
    words.append(word);
    return words;
}

void init(py::object self, py::object before_project, py::object after_project, py::object defer,
          py::object deps, py::object prior_run_results_dir) {
    self.attr("before") = before_project;
    self.attr("after") = after_project;
    self.attr("defer") = defer;

    // dbt deps outcomes are not examined: a failing install shows up in the build itself.
    if (pyx::truthy(deps)) after_project.attr("run_dbt_command")(one_word("deps"));
    if (pyx::truthy(defer)) {
        bool manifest_there = pyx::lib::exists(before_project.attr("manifest_path"));
        if (!manifest_there && pyx::truthy(deps))
            before_project.attr("run_dbt_command")(one_word("deps"));
        before_project.attr("mount_manifest")();
        after_project.attr("deferral_target_path") = before_project.attr("target_path");
    }
    if (!prior_run_results_dir.is_none() && pyx::truthy(prior_run_results_dir)) {
        // A fresh working copy has no target directory yet; the seeded results go into it.
        pyx::lib::makedirs()(after_project.attr("target_path"), "exist_ok"_a = true);
        after_project.attr("dump_run_results_from_dir")(prior_run_results_dir);
    }
}

py::object transition_of(py::object cls, py::object project_dir, py::object target_dir,
                         py::object artifacts_dir_main, py::object dialect, py::object version,
                         py::object deps, py::object defer, py::object artifacts_dir_last_run) {
    // The main branch's root is the artifacts directory's parent ("artifacts/root/target" gives
    // "artifacts/root"); a bare directory name gives the empty root, the working directory.
    py::object main_root = pyx::lib::dirname()(artifacts_dir_main);
    py::object before = project::project_class()("dbt_root_path"_a = main_root,
                                                 "target_path"_a = artifacts_dir_main,
                                                 "dialect"_a = dialect, "version"_a = version);
    py::object after =
        project::project_class()("dbt_root_path"_a = project_dir, "target_path"_a = target_dir,
                                 "dialect"_a = dialect, "version"_a = version);
    return cls(before, after, defer, deps, artifacts_dir_last_run);
}

}  // namespace

py::object create_for_ci(py::object project_dir, py::object target_dir,
                         py::object artifacts_dir_main, py::object dialect, py::object version,
                         py::object artifacts_dir_last_run, bool deps, bool defer) {
    return transition_of(pyx::attr(MODULE, "DBTTransition"), project_dir, target_dir,
                         artifacts_dir_main, dialect, version, py::bool_(deps), py::bool_(defer),
                         artifacts_dir_last_run);
}

}  // namespace morvalink::cli::transition

MORVALINK_MODULE(cli_transition, m) {
    using namespace morvalink::cli::transition;
    py::object classmethod = pyx::attr("builtins", "classmethod");
    py::object cls = pyx::plain_class(
        m, "DBTTransition",
        {{"__init__", pyx::method(py::cpp_function(
                          &init, py::arg("self"), py::arg("before_project"),
                          py::arg("after_project"), py::arg("defer") = true,
                          py::arg("deps") = false, py::arg("prior_run_results_dir") = py::none()))},
         {"create_for_ci",
          classmethod(py::cpp_function(&transition_of, py::arg("cls"), py::arg("project_dir"),
                                       py::arg("target_dir"), py::arg("artifacts_dir_main"),
                                       py::arg("dialect"), py::arg("version"),
                                       py::arg("deps") = true, py::arg("defer") = true,
                                       py::arg("artifacts_dir_last_run") = py::none()))}},
        "The before (main branch) and after (working copy) projects of one change, and whether "
        "the slim CI build defers to the main branch's state.");
    py::dict annotations;
    annotations["before"] = morvalink::cli::project::project_class();
    annotations["after"] = morvalink::cli::project::project_class();
    annotations["defer"] = pyx::lib::bool_type();
    cls.attr("__annotations__") = annotations;
}
