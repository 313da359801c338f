// The one reader of environment settings: defaults, the empty value and the bounds.
#include "pyx/settings.hpp"

#include <cmath>
#include <string>

#include "pyx/lib.hpp"

namespace pyx {

namespace {

// The variable's text, or None when it is not set (os.environ, as Python sees it now).
py::object raw(const char* name) {
    return lib::environ().attr("get")(name);
}

// Whether a number's text is as if unset: not set, empty, or white space alone.
bool no_number(py::handle text) {
    return text.is_none() || py::len(text.attr("strip")()) == 0;
}

[[noreturn]] void refuse(const char* name, const std::string& what, py::handle text) {
    raise(PyExc_ValueError,
          std::string(name) + " must be " + what + ", not " + str(py::repr(text)));
}

// The value that Python's float() or int() makes of `text`; None when it makes none.
py::object parsed(const char* type, py::handle text) {
    try {
        return py::module_::import("builtins").attr(type)(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    return py::none();
}

// A bound as people write it: 0, 60, 1000000000, 0.5.
std::string number_text(double value) {
    if (value == std::floor(value) && std::fabs(value) < 1e15)
        return std::to_string(static_cast<long long>(value));
    return str(py::float_(value));
}

}  // namespace

py::object read(const TextSetting& setting) {
    py::object value = raw(setting.name);
    if (!value.is_none() && py::len(value) == 0) {
        if (setting.empty == Empty::Kept) return value;
        if (setting.empty == Empty::Refused) raise(PyExc_ValueError, setting.note);
        value = py::none();
    }
    if (!value.is_none()) return value;
    if (setting.required)
        raise_instance(py::module_::import("builtins").attr("KeyError")(setting.name));
    if (setting.fallback == nullptr) return py::none();
    return py::str(setting.fallback);
}

std::optional<double> read(const SecondsSetting& setting) {
    py::object text = raw(setting.name);
    if (no_number(text)) return setting.fallback;
    const std::string range = "a number of seconds " +
                              (setting.above ? "above " + number_text(setting.minimum)
                                             : "of at least " + number_text(setting.minimum)) +
                              " and at most " + number_text(setting.maximum);
    py::object number = parsed("float", text);
    if (number.is_none()) refuse(setting.name, range, text);
    const double value = number.cast<double>();
    const bool low = setting.above ? !(value > setting.minimum) : !(value >= setting.minimum);
    if (!std::isfinite(value) || low || value > setting.maximum) refuse(setting.name, range, text);
    return value;
}

std::optional<long long> read(const CountSetting& setting) {
    py::object text = raw(setting.name);
    if (no_number(text)) return setting.fallback;
    const std::string range = "a whole number of at least " + std::to_string(setting.minimum);
    py::object number = parsed("int", text);
    if (number.is_none()) refuse(setting.name, range, text);
    // Below the minimum, or beyond what a 64-bit count holds.
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || value < setting.minimum) refuse(setting.name, range, text);
    return value;
}

}  // namespace pyx
