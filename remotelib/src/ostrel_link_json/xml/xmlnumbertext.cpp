#include "xmlnumbertext.hpp"

#include <charconv>
#include <clocale>
#include <cstdlib>
#include <limits>

#include <locale.h>

namespace OXml {

namespace {

// Room for a sign, 17 digits, a point, "e", an exponent sign and three digits.
constexpr std::size_t numberTextCapacity = 32;

template <class... Format>
std::string toCharsText(auto value, Format... format)
{
    char buffer[numberTextCapacity];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format...);
    return std::string(buffer, result.ptr);
}

// The "C" locale, made once and kept for the process: strtod_l reads with it
// while a script may have changed the numeric locale.
locale_t cLocale()
{
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    return locale;
}

} // namespace

std::string shortestNumberText(double value)
{
    return toCharsText(value);
}

std::string significant17NumberText(double value)
{
    return toCharsText(value, std::chars_format::general, std::numeric_limits<double>::max_digits10);
}

std::string decimalText(std::uint64_t value)
{
    return toCharsText(value);
}

namespace {

// Where the number that starts the text ends (the text itself when none does).
const char* readNumberPrefix(const char* text, double& read)
{
    char* end = nullptr;
    read = strtod_l(text, &end, cLocale());
    return end;
}

} // namespace

bool readNumberText(const char* text, double& value)
{
    if (text == nullptr) {
        return false;
    }
    double read = 0;
    if (readNumberPrefix(text, read) == text) {
        return false;
    }
    value = read;
    return true;
}

bool readWholeNumberText(const char* text, double& value)
{
    if (text == nullptr) {
        return false;
    }
    double read = 0;
    const char* end = readNumberPrefix(text, read);
    if (end == text || *end != '\0') {
        return false;
    }
    value = read;
    return true;
}

} // namespace OXml
