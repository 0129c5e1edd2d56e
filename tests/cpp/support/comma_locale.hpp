#pragma once

#include <string>

// Sets the process's numeric locale to one whose decimal separator is a comma
// for the object's lifetime, as a script may do, and restores the "C" locale
// afterwards. Uses an installed German or French locale, or generates one
// with localedef when none is installed.
class CommaNumericLocale {
public:
    CommaNumericLocale();
    ~CommaNumericLocale();
    CommaNumericLocale(const CommaNumericLocale&) = delete;
    CommaNumericLocale& operator=(const CommaNumericLocale&) = delete;

    bool active() const { return skipReason.empty(); }
    // Why no such locale could be set (empty when active).
    std::string skipReason;
};
