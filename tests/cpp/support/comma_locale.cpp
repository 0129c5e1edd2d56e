#include "comma_locale.hpp"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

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

// Generated once for all test processes of this user: into a fresh directory
// that is then renamed into place, so that concurrent tests never see half a
// locale and the work is not repeated for every test process.
std::string generatedLocaleDirectory()
{
    const std::filesystem::path directory = "/tmp/ostrel-test-locale-" + std::to_string(::getuid());
    const auto locale = directory / "de_DE.UTF-8";
    if (std::filesystem::exists(locale / "LC_NUMERIC")) {
        return directory;
    }
    std::string pattern = directory.string() + ".XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    const std::string command = "localedef -i de_DE -f UTF-8 " + pattern + "/de_DE.UTF-8 >/dev/null 2>&1";
    std::error_code ignored;
    if (std::system(command.c_str()) == 0 && std::filesystem::exists(pattern + "/de_DE.UTF-8/LC_NUMERIC")) {
        // Another process may have won the race; its directory serves as well.
        std::filesystem::rename(pattern, directory, ignored);
    }
    std::filesystem::remove_all(pattern, ignored);
    return std::filesystem::exists(locale / "LC_NUMERIC") ? directory.string() : std::string{};
}

bool useGeneratedLocale(std::string& reason)
{
    static const std::string directory = generatedLocaleDirectory();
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
