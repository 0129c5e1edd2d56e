// The file-info block of a file in UTF-16 is looked for as UTF-16 spells its
// tags: at the bounds of its two-byte units alone, also beyond the file's head,
// where a long comment takes the block's end. (Every reading of every encoding,
// against ElementTree: tests/python/test_xml_encodings.py.)
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "ostrel_link_json/mev/xml/oxmlimporter.hpp"
#include "support/temporary_directory.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace xml_encodings_test {

namespace {

// UTF-16 of code points, in either byte order, after its byte-order mark.
std::string utf16(std::u32string_view text, bool little)
{
    std::string bytes = little ? "\xFF\xFE" : "\xFE\xFF";
    const auto unit = [&](std::uint32_t value) {
        const char high = static_cast<char>(value >> 8);
        const char low = static_cast<char>(value & 0xFF);
        bytes += little ? std::string{low, high} : std::string{high, low};
    };
    for (const char32_t c : text) {
        if (c >= 0x10000) {
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
    }
    return bytes;
}

// Each ASCII character moved into the high byte: in UTF-16 of either byte
// order, after a character whose one byte is zero, the bytes of the text one
// byte apart from the bounds of the units.
std::u32string shiftedHigh(std::string_view ascii)
{
    std::u32string made;
    for (const char c : ascii) {
        made += static_cast<char32_t>(static_cast<unsigned char>(c) << 8);
    }
    return made;
}

std::string utf8(std::u32string_view text)
{
    std::string made;
    for (const char32_t c : text) {
        if (c < 0x80) {
            made += static_cast<char>(c);
        } else if (c < 0x800) {
            made += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        } else if (c < 0x10000) {
            made += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                     static_cast<char>(0x80 | (c & 0x3F))};
        } else {
            made += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                     static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
        }
    }
    return made;
}

} // namespace

// The comment's piece: the block's closing tag one byte off the units'
// bounds, and so a NUL of either byte order ("A\u0100" and "\u0100A").
std::u32string offTheBounds()
{
    return U"25 \u00B0C \U0001F321 A\u0100A \u0100" + shiftedHigh("</ostrel-fileinfo>") + U"\u0100 ";
}

std::u32string repeated(const std::u32string& piece, std::size_t times)
{
    std::u32string made;
    for (std::size_t i = 0; i < times; ++i) {
        made += piece;
    }
    return made;
}

struct Utf16InfoCase {
    const char* name;
    bool little;
    std::u32string comment;
};

class XmlUtf16FileInfo : public testing::TestWithParam<Utf16InfoCase> {};

// Neither a closing tag nor a NUL off the units' bounds ends the block, also
// beyond the file's head; a character of two units is read whole where it
// stands across two of the pieces in which the text is converted.
TEST_P(XmlUtf16FileInfo, IsFoundAtTheBoundsOfItsUnits)
{
    const auto& c = GetParam();
    const std::u32string document = U"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<dataset>\n  <ostrel-fileinfo>\n"
                                    U"    <type>dataset</type>\n    <file-version>4</file-version>\n    <comment>" +
                                    c.comment + U"</comment>\n  </ostrel-fileinfo>\n</dataset>\n";
    const TemporaryDirectory directory;
    const auto path = directory.path / "utf16.xml";
    std::ofstream(path, std::ios::binary) << utf16(document, c.little);
    const auto info = OXml::OXmlImporter().readFileInfo(path);
    ASSERT_TRUE(info.has_value()) << info.error().getMessageFormatted();
    EXPECT_EQ(info->type, "dataset");
    EXPECT_EQ(info->file_version, 4u);
    EXPECT_TRUE(info->comment == utf8(c.comment)) << info->comment.size() << " bytes";
}

// Characters of two units from the comment's start: one of the two shifts
// puts one across the bound of the first piece of 1 MiB.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmlUtf16FileInfo,
    testing::Values(Utf16InfoCase{"little_endian_in_the_head", true, repeated(offTheBounds(), 3)},
                    Utf16InfoCase{"big_endian_in_the_head", false, repeated(offTheBounds(), 3)},
                    Utf16InfoCase{"little_endian_beyond_the_head", true, repeated(offTheBounds(), 2000)},
                    Utf16InfoCase{"big_endian_beyond_the_head", false, repeated(offTheBounds(), 2000)},
                    Utf16InfoCase{"pairs_across_pieces", true, repeated(U"\U0001F321", 300000)},
                    Utf16InfoCase{"pairs_across_pieces_shifted", false, U"x" + repeated(U"\U0001F321", 300000)}),
    CaseName());

} // namespace xml_encodings_test
