// Runs a callable with the interpreter of a virtual environment created for that call.
#include <string>

#include "pyx/lib.hpp"
#include "pyx/pyx.hpp"

namespace morvalink::cli::utils {
namespace py = pybind11;

// The wrapper creates tests/my_venv_<nanoseconds> (relative to the working directory) with its
// package installer, and calls `func` with that environment's interpreter path first.
py::object create_venv_and_run(py::object func) {
    return pyx::make_wrapper(
        func, [](py::object self, py::args args, py::kwargs kwargs) -> py::object {
            py::object join = pyx::lib::path_join();
            const std::string moment = pyx::str(pyx::attr("time", "time_ns")());
            py::str env_dir("tests/my_venv_" + moment);
            pyx::attr("venv", "create")(env_dir, "with_pip"_a = true);
            py::object activate = join(env_dir, "bin", "activate");
            pyx::attr("subprocess", "run")(py::str("source " + pyx::str(activate)),
                                           "shell"_a = true);
            py::object python = join(env_dir, "bin", "python");
            py::list call_args;
            call_args.append(python);
            for (auto a : args) call_args.append(a);
            return self.attr("__wrapped__")(*py::tuple(call_args), **kwargs);
        });
}

}  // namespace morvalink::cli::utils

MORVALINK_MODULE(cli_utils_venvs, m) {
    m.def("create_venv_and_run", &morvalink::cli::utils::create_venv_and_run, pybind11::arg("func"),
          "Decorator: each call creates a fresh virtual environment and calls `func` with its "
          "interpreter path first.");
}
