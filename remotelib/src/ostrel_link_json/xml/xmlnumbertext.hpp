#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Number texts of the XML forms. All are independent of the global locale.
namespace OXml {

// The fewest digits that read back to the same double, in fixed or exponent
// notation, whichever is shorter (fixed on a tie): 0.1 "0.1", 1e5 "1e+05",
// 1e-4 "1e-04", -0.0 "-0".
std::string shortestNumberText(double value);

// 17 significant digits in the style of C "%.17g": 0.1 "0.10000000000000001";
// NaN and the infinities as "nan", "inf" and "-inf".
std::string significant17NumberText(double value);
// The same text appended to `target`, for tables of many values.
void appendSignificant17NumberText(std::string& target, double value);

std::string decimalText(std::uint64_t value);

// Reads a number as C's "%lf" does in the "C" locale, whatever the process
// locale: leading white space skipped, the longest number prefix taken, the
// rest ignored. Returns false and leaves `value` as it was when no number
// starts the text. Every number read from XML goes through here.
bool readNumberText(const char* text, double& value);

// The same, but only a text that is one number as a whole reads: a text with
// anything after the number returns false and leaves `value` as it was.
bool readWholeNumberText(const char* text, double& value);

// Reads the number at the start of the text in general notation, fixed or
// exponent form, "nan" and "inf" included, as std::from_chars does: no leading
// white space or "+", locale-free. Returns how many characters the number
// took, 0 (leaving `value` as it was) when none starts the text or it is out
// of the range of a double.
std::size_t readGeneralNumberPrefix(std::string_view text, double& value);

} // namespace OXml
