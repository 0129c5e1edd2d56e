/*
 * Formats and reads the numbers of the XML forms without the global locale. Writing goes through
 * std::to_chars. Reading goes either through strtod_l in the C locale, which skips leading white
 * space and stops where the number ends, or through std::from_chars. Every reader leaves the
 * caller's value untouched unless a number was read.
 */
#include "xmlnumbertext.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "json_common/cnumbers.hpp"

namespace OXml {

namespace {

// Room for a sign, 17 digits, a point, "e", an exponent sign and three digits.
constexpr std::size_t numberTextCapacity = 32;

// to_chars without a precision gives the shortest round-trip form for a double and plain digits
// for an integer; result.ptr marks the end of what it wrote.
std::string toCharsText(auto value)
{
    char buffer[numberTextCapacity];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

} // namespace

std::string shortestNumberText(double value)
{
    return toCharsText(value);
}

std::string significant17NumberText(double value)
{
    std::string text;
    appendSignificant17NumberText(text, value);
    return text;
}

void appendSignificant17NumberText(std::string& target, double value)
{
    char buffer[numberTextCapacity];
    // max_digits10 is 17 for a double, so 0.1 gives "0.10000000000000001", as "%.17g" would.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general,
                                      std::numeric_limits<double>::max_digits10);
    target.append(buffer, result.ptr);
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
    read = strtod_l(text, &end, CNumbers::cLocale());
    return end;
}

} // namespace

bool readNumberText(const char* text, double& value)
{
    if (text == nullptr) {
        return false;
    }
    double read = 0;
    // strtod_l leaves end at text only when no number starts it; a text like "12abc" still reads
    // 12 here.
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
    // "12 " fails, because end stops at the blank and not at the terminating NUL.
    if (end == text || *end != '\0') {
        return false;
    }
    value = read;
    return true;
}

std::size_t readGeneralNumberPrefix(std::string_view text, double& value)
{
    double read = 0.0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), read, std::chars_format::general);
    if (result.ec != std::errc{}) {
        return 0;
    }
    value = read;
    return static_cast<std::size_t>(result.ptr - text.data());
}

} // namespace OXml
