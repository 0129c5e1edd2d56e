#pragma once

#include <string>

#include <locale.h>

// Numbers read with the C rules whatever the process locale: a script may set a
// numeric locale whose decimal separator is a comma.
namespace CNumbers {

// The "C" locale, made once and kept for the process.
locale_t cLocale();

// Reads a double as std::stod does, with the C rules: leading white space
// skipped, the longest number prefix taken, the rest ignored. Raises
// std::invalid_argument "invalid stod argument" when no number starts the text
// and std::out_of_range "stod argument out of range" when the number overflows
// or underflows a double.
double stod(const std::string& text);

} // namespace CNumbers
