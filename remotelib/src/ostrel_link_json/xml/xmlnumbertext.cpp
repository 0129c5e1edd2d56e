#include "xmlnumbertext.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "json_common/cnumbers.hpp"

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

bool readNumberText(const char* text, double& value)
{
    if (text == nullptr) {
        return false;
    }
    char* end = nullptr;
    const double read = strtod_l(text, &end, CNumbers::cLocale());
    if (end == text) {
        return false;
    }
    value = read;
    return true;
}

} // namespace OXml
