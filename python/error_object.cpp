// ErrorObject, through which scripts read and compare the errors of the library,
// and ErrorParameter, the home of the text form of one message parameter.

#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "conversions.hpp"
#include "register.hpp"

namespace {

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

std::string parameterRepresentation(const ErrorParameter& parameter)
{
    if (std::holds_alternative<std::string>(parameter)) {
        return "ErrorParameter(\"" + std::get<std::string>(parameter) + "\")";
    }
    return "ErrorParameter(" + parameterText(parameter) + ")";
}

bool isError(const ErrorObject& error)
{
    return error.code != ErrorCodeEnum::NONE;
}

} // namespace

void init_error_object_wrap(pybind11::module_& top)
{
    // Never instantiated: parameters reach Python as plain values. Both functions
    // are called on the class with such a value.
    py::class_<ErrorParameter>(top, "ErrorParameter")
        .def("__str__", &parameterText)
        .def("__repr__", &parameterRepresentation);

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
             "\n    Get string representation of the ErrorObject.\n\n    :returns: formatted error message\n");
}
