/*
 * Tests a Base64 codec whose encoder pads the final group with '=' and reports its output length
 * through encodedSize, and whose decoder restores the original bytes. The decode cases check that
 * decoding stops at padding or at the first character outside the standard alphabet, and that it
 * keeps the bytes already decoded. They also check that the output never exceeds decodedCapacity.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "json_common/protocol/base64.hpp"

namespace {

// Fixes the decoded container to std::string, so results compare directly against the byte strings
// held in the cases.
std::string decodedText(std::string_view text)
{
    return Base64::decode<std::string>(text);
}

} // namespace

// One encoding case pairs raw bytes with the exact padded text they must encode to.
struct EncodeCase {
    const char* name;
    std::string bytes;
    const char* text;
};

class Base64Encode : public testing::TestWithParam<EncodeCase> {};

TEST_P(Base64Encode, PadsTheLastGroupAndDecodesBack)
{
    const auto& c = GetParam();
    EXPECT_EQ(Base64::encode(c.bytes), c.text);
    // encodedSize predicts the output length from the input length alone: 5 bytes make two groups,
    // so 8 characters including one '='.
    EXPECT_EQ(Base64::encodedSize(c.bytes.size()), std::string_view(c.text).size());
    // Decoding the encoder's own output must give back the original bytes.
    EXPECT_EQ(decodedText(c.text), c.bytes);
}

// Lengths one to six cover both padding widths and the unpadded case, and four zero bytes spill
// into a second group with two pads.
INSTANTIATE_TEST_SUITE_P(Cases, Base64Encode,
                         testing::Values(EncodeCase{"empty", "", ""}, EncodeCase{"one_byte", "f", "Zg=="},
                                         EncodeCase{"two_bytes", "fo", "Zm8="}, EncodeCase{"three_bytes", "foo", "Zm9v"},
                                         EncodeCase{"four_bytes", "foob", "Zm9vYg=="},
                                         EncodeCase{"five_bytes", "fooba", "Zm9vYmE="},
                                         EncodeCase{"six_bytes", "foobar", "Zm9vYmFy"},
                                         EncodeCase{"last_two_letters", std::string("\xFB\xFF\xBF", 3), "+/+/"},
                                         EncodeCase{"zero_bytes", std::string(4, '\0'), "AAAAAA=="}),
                         CaseName());

TEST(Base64, EveryByteValueRoundTrips)
{
    std::string bytes;
    for (int value = 0; value < 256; ++value) {
        bytes.push_back(static_cast<char>(value));
    }
    const std::string text = Base64::encode(bytes);
    // The 256 bytes form 86 groups of three, the last one partial, so the output is 86 × 4 = 344
    // characters.
    EXPECT_EQ(text.size(), 344u);
    // Only the standard alphabet plus '=' may appear, so no line breaks are inserted.
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_EQ(decodedText(text), bytes);
}

// One decoding case pairs the input text with the bytes produced before decoding stops.
struct DecodeCase {
    const char* name;
    std::string text;
    std::string bytes;
};

class Base64Decode : public testing::TestWithParam<DecodeCase> {};

// The text is copied into a buffer of its own length, so that a read beyond it
// shows under AddressSanitizer.
TEST_P(Base64Decode, StopsAtPaddingOrTheFirstCharacterOutsideTheAlphabet)
{
    const auto& c = GetParam();
    const auto exact = std::make_unique<char[]>(c.text.size());
    std::copy(c.text.begin(), c.text.end(), exact.get());
    const auto bytes = Base64::decode(std::string_view(exact.get(), c.text.size()));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.bytes);
    // decodedCapacity bounds the output from the text length alone, so it can size a buffer before
    // decoding.
    EXPECT_LE(bytes.size(), Base64::decodedCapacity(c.text.size()));
}

// Groups of four give three bytes, and two or three trailing characters give one or two bytes. A
// lone last character gives none, so QUJDR yields three bytes. Spaces, line breaks, URL-safe
// letters, non-ASCII bytes and NUL all end decoding.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64Decode,
    testing::Values(DecodeCase{"eight_with_one_pad", "QUJDREU=", "ABCDE"},
                    DecodeCase{"the_same_seven_unpadded", "QUJDREU", "ABCDE"},
                    DecodeCase{"two_unpadded", "QUJDRA", "ABCD"},
                    DecodeCase{"two_characters", "QQ", "A"},
                    DecodeCase{"lone_last_character", "QUJDR", "ABC"},
                    DecodeCase{"single_character", "Q", ""},
                    DecodeCase{"space_after_the_fourth", "QUJD REVG", "ABC"},
                    DecodeCase{"space_after_the_fourth_then_padding", "QUJD REU=", "ABC"},
                    DecodeCase{"line_break_stops", "QUJD\nREVG", "ABC"},
                    DecodeCase{"invalid_character", "QUJD*RUZH", "ABC"},
                    DecodeCase{"first_character_outside", "*QUJD", ""},
                    DecodeCase{"padding_inside", "QQ==QUJD", "A"},
                    DecodeCase{"two_pads_then_more", "QUI=QUJD", "AB"},
                    DecodeCase{"url_alphabet_is_outside", "QUJD-_", "ABC"},
                    DecodeCase{"plus_slash_and_high_bits", "+/+/AA", std::string("\xFB\xFF\xBF\x00", 4)},
                    DecodeCase{"high_byte_is_outside", "QUJD\xC3\xA4QUJD", "ABC"},
                    DecodeCase{"nul_is_outside", std::string("QUJD\0QUJD", 9), "ABC"},
                    DecodeCase{"only_padding", "====", ""},
                    DecodeCase{"empty", "", ""}),
    CaseName());

TEST(Base64, DecodesIntoWhateverByteContainerIsAsked)
{
    // Without a template argument, the result compares equal to a vector of uint8_t.
    EXPECT_EQ(Base64::decode(std::string_view("AAEC/w==")), (std::vector<std::uint8_t>{0x00, 0x01, 0x02, 0xFF}));
    EXPECT_EQ(Base64::decode<std::string>("AAEC/w=="), std::string("\x00\x01\x02\xFF", 4));
}
