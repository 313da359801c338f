// The package module `morvalink`: creates the package and serves every submodule from the table.
#include "pyx/pyx.hpp"
#include "pyx/supervisor.hpp"

#define PACKAGE(name)
#define MODULE(name, ident, runnable) MORVALINK_MODULE(ident, m);
#include "morvalink/modules.def"
#undef PACKAGE
#undef MODULE

PYBIND11_MODULE(morvalink, m, pybind11::mod_gil_not_used()) {
    namespace py = pybind11;
    // Run as the program, the process splits here: the command runs on in the child.
    pyx::supervise_if_program();
    // A package whose submodules all come from the table below, never from the file system.
    m.attr("__path__") = py::list();
    std::vector<pyx::ModuleRow> rows = {
#define PACKAGE(name) {name, nullptr, true, false},
#define MODULE(name, ident, runnable) {name, &morvalink_module_##ident, false, runnable},
#include "morvalink/modules.def"
#undef PACKAGE
#undef MODULE
    };
    pyx::install_finder(m, rows);
}
