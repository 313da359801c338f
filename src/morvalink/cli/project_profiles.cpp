// DBTProject: profiles.
#include "morvalink/cli/project_parts.hpp"

namespace morvalink::cli::project {

// Changes neither m nor cls; its body only casts both to void.
void add_profile_methods(py::module_& m, py::object cls) {
    (void)m;
    (void)cls;
}

}  // namespace morvalink::cli::project
