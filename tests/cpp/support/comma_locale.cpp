/*
 * Sets LC_NUMERIC to a locale whose decimal point is a comma. It tries installed German and French
 * names first, and otherwise a de_DE.UTF-8 locale that localedef generates into a folder named by
 * LOCPATH. The destructor returns to "C" and removes LOCPATH.
 */
#include "comma_locale.hpp"
#include "generated_locales.hpp"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool useCommaLocale(const char* name)
{
    if (std::setlocale(LC_NUMERIC, name) == nullptr) {
        return false;
    }
    // A locale that exists but uses a point is undone at once, so a failed try leaves "C" in
    // place.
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

bool useGeneratedLocale(std::string& reason)
{
    // Static, so the folder is looked for or built only once per process.
    static const std::string directory = generatedLocales("ostrel-test-locale", {{"de_DE", "UTF-8"}});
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
