#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <clocale>
#include <cstdlib>
#include <string>

#include "json_common/protocol/systemtext.hpp"
#include "support/generated_locales.hpp"

namespace {

// Locales of 8-bit encodings: Turkish (ISO-8859-9, every byte a character)
// and Maltese (ISO-8859-3, which leaves some bytes undefined).
std::string eightBitLocales()
{
    static const std::string folder =
        generatedLocales("ostrel-test-8-bit-locales", {{"tr_TR", "ISO-8859-9"}, {"mt_MT", "ISO-8859-3"}});
    return folder;
}

struct SystemTextCase {
    const char* name;
    // The locale of LC_CTYPE: "C", or one of eightBitLocales().
    const char* locale;
    bool pathsAsUtf8;
    bool path;
    const char* bytes;
    const char* text;
};

class SystemText : public testing::TestWithParam<SystemTextCase> {};

// A path's bytes read as the file system's encoding, and the system's texts as
// the locale's encoding; what no character starts prints in any encoding.
TEST_P(SystemText, IsReadInTheEncodingItWasWrittenIn)
{
    const auto& c = GetParam();
    const std::string folder = eightBitLocales();
    ASSERT_FALSE(folder.empty()) << "localedef could not make the locales (scripts/setup.sh installs the locales package)";
    // Set for the process, as a script sets it; the "C" locale again afterwards.
    ::setenv("LOCPATH", folder.c_str(), 1);
    const bool set = std::setlocale(LC_CTYPE, c.locale) != nullptr;
    ::unsetenv("LOCPATH");
    ASSERT_TRUE(set) << c.locale;
    takePathsAsUtf8(c.pathsAsUtf8);

    const std::string text = c.path ? fileSystemText(c.bytes) : localeText(c.bytes);

    takePathsAsUtf8(false);
    std::setlocale(LC_CTYPE, "C");
    EXPECT_EQ(text, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SystemText,
    testing::Values(
        SystemTextCase{"path_in_latin5", "tr_TR.ISO-8859-9", false, true, "\xF6l\xE7\xFCm.xml",
                       "\xC3\xB6l\xC3\xA7\xC3\xBCm.xml"},
        SystemTextCase{"reason_in_latin5", "tr_TR.ISO-8859-9", false, false, "Bir dizin de\xF0il",
                       "Bir dizin de\xC4\x9Fil"},
        SystemTextCase{"undefined_byte_of_latin3", "mt_MT.ISO-8859-3", false, true, "a\xA5z", "a?z"},
        SystemTextCase{"path_in_the_c_locale_as_utf8", "C", false, true, "\xC3\xB6l", "\xC3\xB6l"},
        SystemTextCase{"invalid_utf8_in_the_c_locale", "C", false, true, "a\xFFz", "a\xEF\xBF\xBDz"},
        SystemTextCase{"path_as_utf8_in_latin5", "tr_TR.ISO-8859-9", true, true, "\xC3\xB6l", "\xC3\xB6l"},
        SystemTextCase{"reason_in_latin5_with_paths_as_utf8", "tr_TR.ISO-8859-9", true, false, "de\xF0il",
                       "de\xC4\x9Fil"}),
    CaseName());

} // namespace
