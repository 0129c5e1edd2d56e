#pragma once

#include <optional>
#include <string>
#include <string_view>

// Texts of the system as message text (UTF-8), read in the encoding the
// system wrote them in, so that an error names the file and the reason the
// system names, and prints in the locale it was made in.

// A text of the system (an error number's description, which follows the
// locale's language), in the encoding of the locale (LC_CTYPE). A byte that
// starts no character is U+FFFD where that encoding is UTF-8, and "?" in any
// other, which cannot print U+FFFD.
std::string localeText(std::string_view bytes);

// A path's bytes, decoded as the file system's encoding, as Python's
// os.fsdecode decodes them: UTF-8 where paths are taken as UTF-8 (Python's
// UTF-8 mode, a UTF-8 locale), else the encoding they are taken in, or the
// current locale's where none is; the C locale's is taken as UTF-8, as Python
// takes it.
std::string fileSystemText(std::string_view bytes);

// Whether the program takes paths as UTF-8 whatever the locale's encoding
// (Python's UTF-8 mode); not unless told.
void takePathsAsUtf8(bool utf8);

// Takes paths from now on in the encoding (a codeset the system converts
// from, "ISO-8859-9"), whatever locale the process sets later, as Python keeps
// the encoding it chose at its start; none for the current locale's again.
void takePathsInEncoding(std::optional<std::string> codeset);
