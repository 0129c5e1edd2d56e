// Test-only module: lets the Python tests check the interpreter version rule and
// make error objects before any library call returns one.

#include <cstdint>
#include <string>
#include <vector>

#include "conversions.hpp"
#include "interpreter_version.hpp"

namespace {

ErrorObject makeError(ErrorCodeEnum code, std::string message, std::vector<ErrorParameter> parameters)
{
    ErrorObject error;
    error.code = code;
    error.message = std::move(message);
    error.message_parameters = std::move(parameters);
    return error;
}

} // namespace

PYBIND11_MODULE(_ostrel_link_testing, m)
{
    m.def("interpreter_version_mismatch", &interpreterVersionMismatch);
    m.def("make_error", &makeError);
}
