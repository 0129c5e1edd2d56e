/*
 * Tests the XML layer's number writers and readers, the read context's handling of errors, and the
 * format version check. Each number is written in two forms, the shortest text and a
 * 17-significant-digit text. The shortest text must read back to the same value, including the
 * sign of zero. The reading cases run with a comma as the process's decimal separator, to show
 * that the readers do not depend on the process locale. The error and version cases compare whole
 * ErrorObjects and also their formatted messages.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <cstdlib>
#include <cmath>
#include <limits>

#include "json_common/protocol/errorformatter.hpp"
#include "ostrel_link_json/xml/xmlnumbertext.hpp"
#include "support/comma_locale.hpp"
#include "ostrel_link_json/xml/xmlserializable.hpp"

// One value with the exact text each writer must give for it; name labels the generated test
// through CaseName.
struct NumberCase {
    const char* name;
    double value;
    const char* shortest;
    const char* significant17;
};

class XmlNumberText : public testing::TestWithParam<NumberCase> {};

TEST_P(XmlNumberText, WritesBothFormsAndReadsBackExactly)
{
    const auto& c = GetParam();
    const auto shortest = OXml::shortestNumberText(c.value);
    EXPECT_EQ(shortest, c.shortest);
    EXPECT_EQ(OXml::significant17NumberText(c.value), c.significant17);
    // The readers use the C library's conversion.
    EXPECT_EQ(std::strtod(shortest.c_str(), nullptr), c.value);
    // Equality alone cannot tell -0 from 0, so the sign bit is compared on its own; the
    // negative_zero case depends on this check.
    EXPECT_EQ(std::signbit(std::strtod(shortest.c_str(), nullptr)), std::signbit(c.value));
}

// The shortest writer uses an exponent only when it is strictly shorter. 10000 stays fixed because
// "1e+04" has the same five characters, while 100000 becomes "1e+05". Likewise 0.001 stays fixed
// and 0.0001 becomes "1e-04". The 17-digit form shows the stored binary value, for example 0.1 as
// 0.10000000000000001.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmlNumberText,
    testing::Values(NumberCase{"tenth", 0.1, "0.1", "0.10000000000000001"},
                    NumberCase{"whole", 25.0, "25", "25"},
                    NumberCase{"half", 2.5, "2.5", "2.5"},
                    NumberCase{"negative_whole", -2.0, "-2", "-2"},
                    NumberCase{"fixed_on_a_tie", 10000.0, "10000", "10000"},
                    NumberCase{"exponent_when_shorter", 100000.0, "1e+05", "100000"},
                    NumberCase{"million", 1000000.0, "1e+06", "1000000"},
                    NumberCase{"thousandth", 0.001, "0.001", "0.001"},
                    NumberCase{"small_exponent", 0.0001, "1e-04", "0.0001"},
                    NumberCase{"small_fraction", 1.5e-07, "1.5e-07", "1.4999999999999999e-07"},
                    NumberCase{"e_minus_5", 1e-05, "1e-05", "1.0000000000000001e-05"},
                    NumberCase{"negative_zero", -0.0, "-0", "-0"},
                    NumberCase{"third", 1.0 / 3.0, "0.3333333333333333", "0.33333333333333331"},
                    NumberCase{"largest", std::numeric_limits<double>::max(), "1.7976931348623157e+308",
                               "1.7976931348623157e+308"}),
    CaseName());

// One input text, with what the prefix reader and the whole-text reader should each give; value is
// expected from whichever reader succeeds.
struct NumberReadCase {
    const char* name;
    const char* text;
    bool read;
    double value;
    // Whether the number is the whole text.
    bool whole;
};

class XmlNumberReading : public testing::TestWithParam<NumberReadCase> {};

// As C's "%lf" in the "C" locale, also when the process uses a comma; the
// whole-text reading takes only a text that is one number.
TEST_P(XmlNumberReading, ReadsTheLongestNumberPrefix)
{
    const auto& c = GetParam();
    // The comma locale object lives for the whole test. When it cannot be made active, the test is
    // skipped with its reason, because the point of the test is reading while a comma is in force.
    const CommaNumericLocale commaLocale;
    if (!commaLocale.active()) {
        GTEST_SKIP() << commaLocale.skipReason;
    }
    // -7 is a sentinel that no case expects, so an unchanged value shows that a failed read left
    // its output alone.
    double value = -7;
    EXPECT_EQ(OXml::readNumberText(c.text, value), c.read);
    EXPECT_EQ(value, c.read ? c.value : -7);
    double wholeValue = -7;
    EXPECT_EQ(OXml::readWholeNumberText(c.text, wholeValue), c.whole);
    EXPECT_EQ(wholeValue, c.whole ? c.value : -7);
}

// "1,5" reads as 1 with the prefix reader but fails as a whole text. Hexadecimal and "-inf" are
// accepted because the C conversion accepts them. A null text fails both readers.
INSTANTIATE_TEST_SUITE_P(Cases, XmlNumberReading,
                         testing::Values(NumberReadCase{"fraction", "0.05", true, 0.05, true},
                                         NumberReadCase{"leading_space", " \t\n2.5", true, 2.5, true},
                                         NumberReadCase{"trailing_text", "2.5 V", true, 2.5, false},
                                         NumberReadCase{"comma_stops", "1,5", true, 1, false},
                                         NumberReadCase{"exponent", "-1e-04", true, -1e-04, true},
                                         NumberReadCase{"hexadecimal", "0x10", true, 16, true},
                                         NumberReadCase{"infinity", "-inf", true, -HUGE_VAL, true},
                                         NumberReadCase{"not_a_number", "abc", false, 0, false},
                                         NumberReadCase{"empty", "", false, 0, false},
                                         NumberReadCase{"no_text", nullptr, false, 0, false}),
                         CaseName());

// Only the first recorded message is kept, and the later "B" does not replace it. The kept error
// is RESOURCE_CONTENT_INVALID with the message as its single parameter.
TEST(XmlReadContext, FirstRecordedErrorWins)
{
    OXml::XmlReadContext context;
    // A fresh context assumes the current format version until it is told otherwise.
    EXPECT_EQ(context.format_version, OXml::XmlFormatVersion::CURRENT);
    context.recordError("A");
    context.recordError("B");
    const auto error = context.takeError();
    EXPECT_EQ(error, ErrorObject(ErrorCodeEnum::RESOURCE_CONTENT_INVALID, "resource content invalid: {0}", "A"));
    EXPECT_EQ(ErrorFormatters::defaultErrorFormatter.format(error), "resource content invalid: A");
}

// takeError hands back the held error and empties the context. A second take therefore gives a
// default ErrorObject, meaning success, and a later record is kept again.
TEST(XmlReadContext, TakeErrorClearsAndGivesSuccessWhenEmpty)
{
    OXml::XmlReadContext context;
    EXPECT_EQ(context.takeError(), ErrorObject{});
    context.recordError("broken");
    EXPECT_EQ(context.takeError().code, ErrorCodeEnum::RESOURCE_CONTENT_INVALID);
    EXPECT_EQ(context.takeError(), ErrorObject{});
    EXPECT_FALSE(context.error);
    context.recordError("again");
    EXPECT_EQ(std::get<std::string>(context.takeError().message_parameters.at(0)), "again");
}

// The bounds 1 and 4 pass and are returned unchanged. 0, 5 and the largest 64-bit value are all
// refused.
TEST(XmlFormatVersion, AcceptsOneToFour)
{
    EXPECT_EQ(OXml::XmlFormatVersion::supportedRange(), "1..4");
    for (const std::uint64_t version : {1u, 4u}) {
        const auto checked = OXml::XmlFormatVersion::checkSupported(version, "a.xml");
        ASSERT_TRUE(checked.has_value()) << version;
        EXPECT_EQ(*checked, version);
    }
    for (const std::uint64_t version : {std::uint64_t{0}, std::uint64_t{5}, ~std::uint64_t{0}}) {
        EXPECT_FALSE(OXml::XmlFormatVersion::checkSupported(version, "").has_value()) << version;
    }
}

// The second of the three message parameters, the version, is held as the variant alternative at
// index 3. The default formatter fills the file name, version and range into the message checked
// below.
TEST(XmlFormatVersion, RefusalNamesFileVersionAndRange)
{
    const auto checked = OXml::XmlFormatVersion::checkSupported(7, "a.xml");
    ASSERT_FALSE(checked.has_value());
    const auto& error = checked.error();
    EXPECT_EQ(error.code, ErrorCodeEnum::FILE_VERSION_NOT_SUPPORTED);
    ASSERT_EQ(error.message_parameters.size(), 3u);
    EXPECT_EQ(error.message_parameters[1].index(), 3u); // unsigned 64-bit
    EXPECT_EQ(ErrorFormatters::defaultErrorFormatter.format(error),
              "file 'a.xml' has format version 7 which is not supported (supported: 1..4)");
}
