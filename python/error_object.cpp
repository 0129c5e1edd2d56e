// ErrorObject, through which scripts read and compare the errors of the library,
// and ErrorParameter, the home of the text form of one message parameter.

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "conversions.hpp"
#include "register.hpp"

namespace {

// Builds the text of one parameter from the alternative the variant holds. A bool gives "true" or
// "false", and a double is formatted fixed-point with six decimals (2.5 gives "2.500000"). A
// string is returned as is, and the remaining alternatives, the integers, go through
// std::to_string (-3 gives "-3").
std::string parameterText(const ErrorParameter& parameter)
{
    return std::visit(
        [](const auto& value) -> std::string {
            using V = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<V, bool>) {
                return value ? "true" : "false";
            } else if constexpr (std::is_same_v<V, double>) {
                return fmt::format("{:f}", value);
            } else if constexpr (std::is_same_v<V, std::string>) {
                return value;
            } else {
                return std::to_string(value);
            }
        },
        parameter);
}

// Strings are wrapped in double quotes without escaping, e.g. ErrorParameter("abc"). Every other
// kind shows its parameterText, e.g. ErrorParameter(true) or ErrorParameter(2.500000).
std::string parameterRepresentation(const ErrorParameter& parameter)
{
    if (std::holds_alternative<std::string>(parameter)) {
        return "ErrorParameter(\"" + std::get<std::string>(parameter) + "\")";
    }
    return "ErrorParameter(" + parameterText(parameter) + ")";
}

// Any code other than NONE counts as an error; __bool__, is_none and the comparison with a bool
// all rest on this test.
bool isError(const ErrorObject& error)
{
    return error.code != ErrorCodeEnum::NONE;
}

// What pickle keeps of an error, so that it crosses a process boundary whole: the
// code's number, the message, and each parameter with the index of its kind (a
// signed and an unsigned int stay apart); texts as bytes, also where they are
// not UTF-8.
py::tuple errorState(const ErrorObject& error)
{
    py::list parameters;
    for (const ErrorParameter& parameter : error.message_parameters) {
        py::object value = std::visit(
            [](const auto& held) -> py::object {
                if constexpr (std::is_same_v<std::decay_t<decltype(held)>, std::string>) {
                    return py::bytes(held);
                } else {
                    return py::cast(held);
                }
            },
            parameter);
        // index() records which alternative held the value. This lets parameterFromState rebuild
        // the same kind, even where 7 as int64_t and 7 as uint64_t would look alike in Python.
        parameters.append(py::make_tuple(parameter.index(), std::move(value)));
    }
    // The code goes through uint64_t as its number, so the state holds a plain int that
    // errorFromState casts back.
    return py::make_tuple(static_cast<std::uint64_t>(error.code), py::bytes(error.message), py::tuple(parameters));
}

// Rebuilds one parameter from a (kind, value) pair. The switch fixes kinds 0 to 4 as bool, double,
// int64_t, uint64_t and string; these must match ErrorParameter's alternative order for the index
// written by errorState to round-trip.
ErrorParameter parameterFromState(const py::handle& kept)
{
    const auto pair = py::cast<py::tuple>(kept);
    // A pair of any other length is refused with ValueError before either element is read.
    if (pair.size() != 2) {
        throw py::value_error("an ErrorObject's parameter is kept as its kind and its value");
    }
    const py::handle value = pair[1];
    switch (py::cast<std::size_t>(pair[0])) {
    case 0:
        return ErrorParameter{std::in_place_index<0>, py::cast<bool>(value)};
    case 1:
        return ErrorParameter{std::in_place_index<1>, py::cast<double>(value)};
    case 2:
        return ErrorParameter{std::in_place_index<2>, py::cast<std::int64_t>(value)};
    case 3:
        return ErrorParameter{std::in_place_index<3>, py::cast<std::uint64_t>(value)};
    case 4:
        // Strings arrive as bytes from errorState, and casting bytes to std::string takes them
        // byte for byte.
        return ErrorParameter{std::in_place_index<4>, py::cast<std::string>(value)};
    // Any other kind, such as 5, raises ValueError rather than guessing an alternative.
    default:
        throw py::value_error("an ErrorObject's parameter is of an unknown kind");
    }
}

// Reverses errorState: expects exactly three items, casts the number back to ErrorCodeEnum without
// checking that it names an enumerator, and appends the parameters in their kept order.
ErrorObject errorFromState(const py::tuple& state)
{
    if (state.size() != 3) {
        throw py::value_error("an ErrorObject is kept as its code, its message and its parameters");
    }
    ErrorObject error;
    error.code = static_cast<ErrorCodeEnum>(py::cast<std::uint64_t>(state[0]));
    error.message = py::cast<std::string>(state[1]);
    for (const py::handle kept : py::cast<py::tuple>(state[2])) {
        error.message_parameters.push_back(parameterFromState(kept));
    }
    return error;
}

} // namespace

void init_error_object_wrap(pybind11::module_& top)
{
    // Never instantiated: parameters reach Python as plain values. Both functions
    // are called on the class with such a value.
    py::class_<ErrorParameter>(top, "ErrorParameter")
        .def("__str__", &parameterText)
        .def("__repr__", &parameterRepresentation);

    // __eq__ is defined twice, and pybind11 tries the overloads in definition order. An
    // ErrorObject argument is compared through ErrorObject's operator==, and a bool is compared
    // against isError. For example, with an error whose code is NONE, error == False gives True.
    py::class_<ErrorObject>(top, "ErrorObject", "\n    Class which contains information about an error.\n")
        .def(
            "get_error_code_enum", [](const ErrorObject& error) { return error.code; },
            "\n    Get the error code enum.\n\n    :returns: error code\n")
        .def(
            "get_message_format_string", [](const ErrorObject& error) { return error.message; },
            "\n    Get the format string for the error message.\n\n    :returns: format string\n")
        .def(
            "get_message_parameters", [](const ErrorObject& error) { return error.message_parameters; },
            "\n    Get the parameters for formatting the error message.\n\n    :returns: list with the parameters\n")
        .def("get_message_formatted", &ErrorObject::getMessageFormatted,
             "\n    Get the formatted error message.\n\n    :returns: formatted error message\n")
        .def(
            "__eq__", [](const ErrorObject& error, const ErrorObject& other) { return error == other; },
            "\n    Compare two ErrorObject instances for equality.\n\n"
            "    :returns: True if the objects are equal, False otherwise\n",
            py::is_operator())
        .def(
            "__eq__", [](const ErrorObject& error, bool value) { return isError(error) == value; },
            "\n    Compare ErrorObject with a boolean.\n\n"
            "    Allows patterns like ``error == False`` to check for success.\n\n"
            "    :returns: True if the boolean representation matches\n",
            py::is_operator())
        .def(
            "__ne__", [](const ErrorObject& error, const ErrorObject& other) { return !(error == other); },
            "\n    Compare two ErrorObject instances for inequality.\n\n"
            "    :returns: True if the objects are not equal, False otherwise\n",
            py::is_operator())
        .def(
            "is_none", [](const ErrorObject& error) { return !isError(error); },
            "\n    Check if the error code is NONE (no error).\n\n"
            "    :returns: True if the error code is NONE, False otherwise\n")
        .def("__bool__", &isError,
             "\n    Convert ErrorObject to boolean.\n\n"
             "    :returns: True if the error code is not NONE, False otherwise\n")
        .def("__str__", &ErrorObject::getMessageFormatted,
             "\n    Get string representation of the ErrorObject.\n\n    :returns: formatted error message\n")
        .def(py::pickle(&errorState, &errorFromState))
        // At every protocol, where Python's own road for the protocols 0 and 1
        // would not take the state.
        .def(
            "__reduce__",
            [](const py::handle& self) {
                // copyreg.__newobj__ with the type creates the object through type.__new__ without
                // further arguments. Pickle then hands the third item, the state from errorState,
                // to __setstate__, which py::pickle binds to errorFromState.
                return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"),
                                      py::make_tuple(py::type::handle_of(self)), self.attr("__getstate__")());
            },
            "\n    Pickle support: an error crosses a process boundary whole (code, message, parameters).\n");
}
