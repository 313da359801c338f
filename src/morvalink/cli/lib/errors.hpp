// The C++ API of morvalink.cli.lib.errors: the one builder of a node's error record.
#pragma once

#include <optional>
#include <string>

#include "pyx/pyx.hpp"

namespace morvalink::cli::lib::errors {
namespace py = pybind11;

// The kinds of MorvalinkErrorType, named as its members.
enum class Kind {
    FILE_NOT_FOUND,
    DATABASE_ERROR,
    OPTIMIZE_ERROR,
    PARSE_ERROR,
    CYCLE_ERROR,
    NO_CONTENTS_ERROR,
    MISCELLANEOUS_ERROR,
};

// The SQL context of a record, as attach_context takes it: the node's SQL and the rewrite rules
// applied to it (a sequence of callables, possibly empty).
struct Context {
    py::object sql;
    py::object func_rules;
};

// The MorvalinkErrorType member of `kind`.
py::object kind_member(Kind kind);

// A node's error record: MorvalinkCliError(node_id, kind, msg, dialect), with the SQL context
// attached when one is given. `dialect` is the project's, as the project holds it; `kind` a Kind,
// or a MorvalinkErrorType member or its value text as a caller of ours gave it (kept as it is).
py::object node_error(py::handle node_id, py::handle kind, py::handle msg, py::handle dialect,
                      const std::optional<Context>& context = std::nullopt);
inline py::object node_error(py::handle node_id, Kind kind, py::handle msg, py::handle dialect,
                             const std::optional<Context>& context = std::nullopt) {
    return node_error(node_id, kind_member(kind), msg, dialect, context);
}
inline py::object node_error(py::handle node_id, Kind kind, const std::string& msg,
                             py::handle dialect,
                             const std::optional<Context>& context = std::nullopt) {
    return node_error(node_id, kind, py::str(msg), dialect, context);
}

// Records cross a process boundary (the workers of the lineage and of the warehouse checks hand
// theirs back) pickled as they are: by reference to their class, as their five fields, rebuilt
// through the constructor on the other side (the kind and the dialect as the members or texts
// they were). No pool has a form of its own.

}  // namespace morvalink::cli::lib::errors
