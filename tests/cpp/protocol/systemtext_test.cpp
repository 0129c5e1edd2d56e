#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <string>
#include <thread>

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
    // The encoding paths are taken in, whatever `locale` is; none for the current locale's.
    const char* pathsIn = nullptr;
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
    if (c.pathsIn != nullptr) {
        takePathsInEncoding(c.pathsIn);
    }

    const std::string text = c.path ? fileSystemText(c.bytes) : localeText(c.bytes);

    takePathsAsUtf8(false);
    takePathsInEncoding(std::nullopt);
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
                       "de\xC4\x9Fil"},
        // Python keeps the file system's encoding of its start, whatever locale a script sets later.
        SystemTextCase{"path_in_latin5_taken_before_the_c_locale_is_set", "C", false, true, "\xF6l\xE7\xFCm.xml",
                       "\xC3\xB6l\xC3\xA7\xC3\xBCm.xml", "ISO-8859-9"},
        SystemTextCase{"path_in_ascii_taken_before_latin5_is_set", "tr_TR.ISO-8859-9", false, true, "\xC3\xB6l",
                       "??l", "ANSI_X3.4-1968"},
        SystemTextCase{"undefined_byte_of_latin3_taken_in_the_c_locale", "C", false, true, "a\xA5z", "a?z",
                       "ISO-8859-3"},
        // A character of two bytes, a byte that starts none and one cut short at the end.
        SystemTextCase{"malformed_euc_jp", "C", false, true, "\xA4\xA2/\xFF/\xA4", "\xE3\x81\x82/?/?", "EUC-JP"},
        SystemTextCase{"reason_in_the_current_locale_whatever_paths_are_taken_in", "tr_TR.ISO-8859-9", false, false,
                       "de\xF0il", "de\xC4\x9Fil", "ANSI_X3.4-1968"}),
    CaseName());

// Another thread that sets the locale again and again while paths are read
// changes none of them: each is read in the locale paths are taken in.
TEST(SystemTextPaths, AreReadAlikeWhileAnotherThreadSetsTheLocale)
{
    const std::string folder = eightBitLocales();
    ASSERT_FALSE(folder.empty()) << "localedef could not make the locales (scripts/setup.sh installs the locales package)";
    ::setenv("LOCPATH", folder.c_str(), 1);
    takePathsInEncoding("ISO-8859-9");
    std::atomic<bool> done{false};
    std::thread setter([&] {
        for (int round = 0; !done.load(); ++round) {
            std::setlocale(LC_ALL, round % 2 == 0 ? "tr_TR.ISO-8859-9" : "C");
        }
    });
    int differing = 0;
    for (int read = 0; read < 20'000; ++read) {
        differing += fileSystemText("\xF6l\xE7\xFCm") != "\xC3\xB6l\xC3\xA7\xC3\xBCm";
    }
    done = true;
    setter.join();
    takePathsInEncoding(std::nullopt);
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
    EXPECT_EQ(differing, 0);
}

} // namespace
