// The C++ API of morvalink.cli.lib.logger: a Logger of the CI commands seen from C++, and the one
// logging logger that every Logger writes through.
#pragma once

#include <string>
#include <utility>

#include "pyx/pyx.hpp"

namespace morvalink::cli::lib::logger {
namespace py = pybind11;

// A Logger (built with the organisation id `org`, which resets the shared logger's handlers),
// and its three operations.
class Log {
  public:
    explicit Log(py::object org);
    // A Logger built before (a module's own).
    static Log of(py::object logger) { return Log(std::move(logger), 0); }
    void info(py::handle message) const;
    void error(py::handle message) const;
    // At ERROR, with the trace of the error being handled (when one is).
    void exception(py::handle message) const;
    void info(const std::string& message) const { info(py::str(message)); }
    void error(const std::string& message) const { error(py::str(message)); }
    void exception(const std::string& message) const { exception(py::str(message)); }
    // The Logger itself.
    const py::object& object() const { return logger_; }

  private:
    Log(py::object logger, int) : logger_(std::move(logger)) {}
    py::object logger_;
};

// The logging logger that every Logger writes through.
py::object shared_logger();

}  // namespace morvalink::cli::lib::logger
