#include "cnumbers.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace CNumbers {

locale_t cLocale()
{
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    return locale;
}

namespace {

// Made as the library is loaded, not on a first use, which a fork taken by
// another thread meanwhile would leave half made in the child.
[[maybe_unused]] const locale_t localeMadeAtLoad = cLocale();

} // namespace

double stod(const std::string& text)
{
    const char* const begin = text.c_str();
    char* end = nullptr;
    const int savedErrno = errno;
    errno = 0;
    const double value = strtod_l(begin, &end, cLocale());
    const int readErrno = errno;
    errno = savedErrno;
    if (end == begin) {
        throw std::invalid_argument("invalid stod argument");
    }
    if (readErrno == ERANGE) {
        throw std::out_of_range("stod argument out of range");
    }
    return value;
}

} // namespace CNumbers
