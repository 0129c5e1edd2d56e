#pragma once

#include <optional>
#include <string>
#include <string_view>

// The ImportError text when the running interpreter (its version text, as
// Py_GetVersion gives it) is not of the major.minor the module was built for,
// nothing when it is. The version text must begin with major.minor and not go on
// with a digit: "3.11" takes "3.11.7 (main, ...)" but not "3.110.0".
inline std::optional<std::string> interpreterVersionMismatch(std::string_view builtFor, std::string_view running)
{
    const bool sameMinor = running.starts_with(builtFor)
                           && (running.size() == builtFor.size() || running[builtFor.size()] < '0'
                               || running[builtFor.size()] > '9');
    if (sameMinor) {
        return std::nullopt;
    }
    return "Python version mismatch: module was compiled for Python " + std::string(builtFor)
           + ", but the interpreter version is incompatible: " + std::string(running) + ".";
}
