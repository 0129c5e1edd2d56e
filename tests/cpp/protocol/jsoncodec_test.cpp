/*
 * Checks the JSON codec from both sides: parseIncomingJson accepts or refuses each text, keeps
 * NaN, the infinities and every double bit for bit, serializeOutgoingJson writes those back in a
 * form the parser reads, and describeInvalidUtf8 names where invalid UTF-8 first appears. Each
 * parameterised suite is named case by case through CaseName.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "json_common/protocol/jsoncodec.hpp"

namespace json = boost::json;

namespace {

// Opens and closes `depth` arrays, so nested(2) is "[[]]"; depth_32 passing and depth_33 failing
// pins the nesting limit at 32.
std::string nested(int depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

} // namespace

struct ParseCase {
    const char* name;
    std::string text;
    bool accepted;
};

class IncomingJson : public testing::TestWithParam<ParseCase> {};

TEST_P(IncomingJson, AcceptsOrRefuses)
{
    boost::system::error_code ec;
    parseIncomingJson(GetParam().text, ec);
    // Success is an empty error code, and its message shows why a text was refused when the
    // expectation fails.
    EXPECT_EQ(!ec, GetParam().accepted) << ec.message();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IncomingJson,
    testing::Values(ParseCase{"line_comment", "{\"a\":1 // note\n}", true},
                    ParseCase{"block_comment", "/* c */ {\"a\":1}", true},
                    ParseCase{"trailing_comma_object", R"({"a":1,})", true},
                    ParseCase{"trailing_comma_array", R"([1,2,])", true},
                    ParseCase{"nan_and_infinities", R"([NaN, Infinity, -Infinity])", true},
                    ParseCase{"depth_32", nested(32), true}, ParseCase{"depth_33", nested(33), false},
                    ParseCase{"invalid_utf8", "[\"\xC3\x28\"]", false},
                    ParseCase{"lone_surrogate_escape", R"(["\uDC00"])", false},
                    ParseCase{"surrogate_pair_escape", R"(["\uD83D\uDE00"])", true},
                    ParseCase{"garbage", "{\"a\":", false}),
    CaseName());

TEST(IncomingJson, ReadsSpecialNumbersAndFullPrecision)
{
    boost::system::error_code ec;
    // The parsed values are compared for exact equality, so a parser that rounded the last bit
    // would fail on 0.30000000000000004, which is 0.1 + 0.2 as a double.
    const auto jv = parseIncomingJson(R"([NaN, Infinity, -Infinity, 0.30000000000000004, 2.2250738585072014e-308])", ec);
    ASSERT_FALSE(ec);
    const auto& a = jv.as_array();
    EXPECT_TRUE(std::isnan(a[0].as_double()));
    EXPECT_EQ(a[1].as_double(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(a[2].as_double(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(a[3].as_double(), 0.1 + 0.2);
    EXPECT_EQ(a[4].as_double(), 2.2250738585072014e-308);
}

TEST(OutgoingJson, WritesSpecialNumbersAsLiterals)
{
    const json::value jv = {std::nan(""), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(), 1.5};
    const auto text = serializeOutgoingJson(jv);
    // Finite doubles come out in exponent form, so 1.5 is written "1.5E0".
    EXPECT_EQ(text, "[NaN,Infinity,-Infinity,1.5E0]");
    boost::system::error_code ec;
    const auto back = parseIncomingJson(text, ec);
    ASSERT_FALSE(ec);
    EXPECT_TRUE(std::isnan(back.as_array()[0].as_double()));
}

TEST(OutgoingJson, SeventeenDigitDoublesReadBackExactly)
{
    // The values include the smallest subnormal and the largest finite double, so both ends of the
    // range must survive the round trip.
    for (const double value : {0.1, 1.0 / 3.0, 123456789.12345678, 5e-324, 1.7976931348623157e308}) {
        boost::system::error_code ec;
        const auto back = parseIncomingJson(serializeOutgoingJson(json::value(value)), ec);
        ASSERT_FALSE(ec);
        EXPECT_EQ(back.as_double(), value);
    }
}

struct InvalidUtf8Case {
    const char* name;
    std::string text;
    // nullopt when every byte of the text is valid UTF-8.
    std::optional<std::string> described;
};

class OutgoingInvalidUtf8 : public testing::TestWithParam<InvalidUtf8Case> {};

TEST_P(OutgoingInvalidUtf8, NamesTheFirstStringOrMemberNameAndItsByte)
{
    EXPECT_EQ(describeInvalidUtf8(GetParam().text), GetParam().described);
}

// The offset counts bytes within the string or name that holds the bad byte: "0123456789" puts
// 0xE2 at 10. In a member name, "~" and "/" are written as ~0 and ~1 and bad bytes as U+FFFD. Text
// that is not JSON is measured from the request's start, so 0xFF after {"a": lies at offset 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutgoingInvalidUtf8,
    testing::Values(
        InvalidUtf8Case{"valid_text", "{\"caf\xC3\xA9\":[\"\xF0\x9F\x98\x80\",NaN]}", std::nullopt},
        InvalidUtf8Case{"value_after_ascii_words", R"({"do":"/x","list":[1,{"a":"0123456789)" "\xE2\x82" R"("}]})",
                        "the text at '/list/1/a' is not valid UTF-8 (byte 0xE2 at offset 10)"},
        InvalidUtf8Case{"first_in_document_order", "{\"x\":\"\xFF\",\"\xFF\":1}",
                        "the text at '/x' is not valid UTF-8 (byte 0xFF at offset 0)"},
        InvalidUtf8Case{"member_name_with_pointer_escapes", "{\"m\":{\"~/\xC0\xAF\":1}}",
                        "the name of '/m/~0~1\xEF\xBF\xBD\xEF\xBF\xBD' is not valid UTF-8 (byte 0xC0 at offset 2)"},
        InvalidUtf8Case{"not_json", "{\"a\":\xFF}", "the request is not valid UTF-8 (byte 0xFF at offset 5)"}),
    CaseName());
