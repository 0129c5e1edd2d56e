#include "comma_locale.hpp"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

bool useCommaLocale(const char* name)
{
    if (std::setlocale(LC_NUMERIC, name) == nullptr) {
        return false;
    }
    if (std::strcmp(std::localeconv()->decimal_point, ",") == 0) {
        return true;
    }
    std::setlocale(LC_NUMERIC, "C");
    return false;
}

bool useInstalledLocale()
{
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE", "fr_FR"}) {
        if (useCommaLocale(name)) {
            return true;
        }
    }
    return false;
}

// Generated once per process into a temporary directory that LOCPATH names.
bool useGeneratedLocale(std::string& reason)
{
    static const std::string directory = [] {
        char pattern[] = "/tmp/ostrel-locale-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr) {
            return std::string{};
        }
        const std::string command =
            std::string("localedef -i de_DE -f UTF-8 ") + made + "/de_DE.UTF-8 >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0 || !std::filesystem::exists(std::string(made) + "/de_DE.UTF-8")) {
            return std::string{};
        }
        return std::string(made);
    }();
    if (directory.empty()) {
        reason = "no locale with a comma decimal separator is installed and localedef could not make one";
        return false;
    }
    ::setenv("LOCPATH", directory.c_str(), 1);
    if (useCommaLocale("de_DE.UTF-8")) {
        return true;
    }
    ::unsetenv("LOCPATH");
    reason = "the generated de_DE.UTF-8 locale could not be set";
    return false;
}

} // namespace

CommaNumericLocale::CommaNumericLocale()
{
    if (!useInstalledLocale()) {
        useGeneratedLocale(skipReason);
    }
}

CommaNumericLocale::~CommaNumericLocale()
{
    std::setlocale(LC_NUMERIC, "C");
    ::unsetenv("LOCPATH");
}
