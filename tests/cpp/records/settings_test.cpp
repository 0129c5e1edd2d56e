/*
 * Checks Setting, a tagged value holding a bool, 32-bit int, double or string, and SettingsSet, a
 * named collection of settings that is read from and written to a JSON object. A default Setting
 * is UNINITIALIZED yet reads as false, and asking for a type it does not hold throws
 * bad_variant_access. The update outcome, a success flag plus a failure reason, is kept apart from
 * the value and survives reassignment. Reading takes only strings, bools and numbers: a whole
 * number within 32 bits becomes an int and any other number a double. Writing leaves out
 * uninitialized settings and writes ints as JSON integers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>

#include "json_common/configuration/settings.hpp"
#include "support/json_test_helpers.hpp"
#include "support/named_case.hpp"

namespace json = boost::json;
using JsonTest::parse;

TEST(Setting, DefaultIsUninitializedHoldingFalse)
{
    const Setting setting;
    EXPECT_EQ(setting.getType(), Setting::Type::UNINITIALIZED);
    EXPECT_FALSE(setting.getBoolValue());
    // Only getBoolValue answers on an uninitialized setting; each other typed getter throws, so a
    // caller must check getType first.
    EXPECT_THROW((void)setting.getIntValue(), std::bad_variant_access);
    EXPECT_THROW((void)setting.getDoubleValue(), std::bad_variant_access);
    EXPECT_THROW((void)setting.getStringValue(), std::bad_variant_access);
    EXPECT_FALSE(setting.successfullyUpdated());
    const auto reason = setting.getUpdateFailureReason();
    // With no update tried, the failure reason carries code NONE.
    EXPECT_EQ(reason.code, ErrorCodeEnum::NONE);
    EXPECT_EQ(reason.message, "no error occoured");
}

TEST(Setting, ConstructorsAndAssignmentsSetTheMatchingType)
{
    EXPECT_EQ(Setting(true).getType(), Setting::Type::BOOL);
    EXPECT_EQ(Setting(std::int32_t{-7}).getIntValue(), -7);
    EXPECT_EQ(Setting(2.5).getDoubleValue(), 2.5);
    EXPECT_EQ(Setting("text").getStringValue(), "text");
    // A string literal and a string_view must both land in STRING; a literal could otherwise
    // convert to bool, as any pointer can.
    EXPECT_EQ(Setting(std::string_view("view")).getType(), Setting::Type::STRING);

    Setting setting(std::int32_t{5});
    setting.setSuccessfullyUpdated(true);
    setting.setUpdateFailureReason(ErrorObject(ErrorCodeEnum::SETTINGS_NOT_APPLIED, "not applied"));
    // Each assign method returns the setting itself, which is what lets the last line of this test
    // chain three calls.
    EXPECT_EQ(&setting.assignString("x"), &setting);
    EXPECT_EQ(setting.getType(), Setting::Type::STRING);
    EXPECT_THROW((void)setting.getIntValue(), std::bad_variant_access);
    // The outcome of the last update survives a new value.
    EXPECT_TRUE(setting.successfullyUpdated());
    EXPECT_EQ(setting.getUpdateFailureReason().code, ErrorCodeEnum::SETTINGS_NOT_APPLIED);
    EXPECT_EQ(setting.assignDouble(1.5).assignBool(false).getType(), Setting::Type::BOOL);
}

TEST(SettingsSet, FirstPairWinsAndIndexingInsertsOnlyNewNames)
{
    // The name "a" is given twice: the first pair is kept and the second dropped, so the size is 2
    // and "a" reads as 1.
    SettingsSet set({{"a", Setting(std::int32_t{1})}, {"a", Setting(std::int32_t{2})}, {"b", Setting(true)}});
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(set["a"].getIntValue(), 1);
    EXPECT_EQ(set.size(), 2u);
    // operator[] inserts an UNINITIALIZED setting for an unknown name, so the size grows from 2 to
    // 3; a known name leaves the size unchanged.
    EXPECT_EQ(set["c"].getType(), Setting::Type::UNINITIALIZED);
    EXPECT_EQ(set.size(), 3u);

    // An empty set counts as all updated, while a single setting without success makes the whole
    // set report false.
    EXPECT_TRUE(SettingsSet().allSuccessfullyUpdated());
    EXPECT_FALSE(set.allSuccessfullyUpdated());
    for (const auto* name : {"a", "b", "c"}) {
        set[name].setSuccessfullyUpdated(true);
    }
    EXPECT_TRUE(set.allSuccessfullyUpdated());
}

TEST(SettingsSet, WritesEveryTypedSettingAndLeavesOutUninitialized)
{
    SettingsSet set({{"flag", Setting(true)}, {"count", Setting(std::int32_t{-3})}, {"gain", Setting(2.0)},
                     {"label", Setting("lab")}, {"unset", Setting()}});
    // Five settings go in but the object has only four members, because the uninitialized one is
    // left out.
    const auto jv = json::value_from(set);
    const auto& object = jv.as_object();
    EXPECT_EQ(object.size(), 4u);
    EXPECT_EQ(object.at("flag"), true);
    // The int is written as a JSON int64, not as a double.
    EXPECT_TRUE(object.at("count").is_int64());
    EXPECT_EQ(object.at("count"), -3);
    EXPECT_TRUE(object.at("gain").is_double());
    EXPECT_EQ(object.at("label"), "lab");
    EXPECT_FALSE(object.contains("unset"));
}

TEST(SettingsSet, ReadsFourKindsOnly)
{
    auto set = settingsSetFromJson(
        parse(R"({"s":"text","b":true,"i":7,"d":2.5,"n":null,"a":[1],"o":{},"minus":-1,"whole":3.0})").as_object());
    ASSERT_EQ(set.size(), 6u);
    EXPECT_EQ(set["s"].getStringValue(), "text");
    EXPECT_TRUE(set["b"].getBoolValue());
    EXPECT_EQ(set["i"].getIntValue(), 7);
    EXPECT_EQ(set["d"].getDoubleValue(), 2.5);
    EXPECT_EQ(set["minus"].getIntValue(), -1);
    EXPECT_EQ(set["whole"].getType(), Setting::Type::DOUBLE);
    EXPECT_EQ(set.size(), 6u) << "null, array and object make no setting";
    EXPECT_EQ(settingsSetFromJson(json::object()).size(), 0u);
}

// A number the workstation reports, and the setting it reads as: an integer
// within 32 bits is the int, any other the double of its value.
struct NumberCase {
    const char* name;
    const char* number;
    // The expected reading: the int32 alternative means INT, and the double alternative means
    // DOUBLE.
    std::variant<std::int32_t, double> read;
};

class SettingsNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(SettingsNumber, IsReadAndWrittenBackWithItsValue)
{
    const NumberCase& row = GetParam();
    // The number is spliced as text into the object {"n":...}, so the JSON parser, not a C++
    // literal, decides what kind of number it is.
    auto set = settingsSetFromJson(parse(std::string(R"({"n":)") + row.number + "}").as_object());

    ASSERT_EQ(set.size(), 1u);
    const Setting& setting = set["n"];
    // The set is written back, so each case also checks that the number leaves in the same kind it
    // was read as.
    const auto sent = json::value_from(set).as_object().at("n");
    if (const auto* integer = std::get_if<std::int32_t>(&row.read)) {
        ASSERT_EQ(setting.getType(), Setting::Type::INT);
        EXPECT_EQ(setting.getIntValue(), *integer);
        ASSERT_TRUE(sent.is_int64());
        EXPECT_EQ(sent.get_int64(), *integer);
    } else {
        ASSERT_EQ(setting.getType(), Setting::Type::DOUBLE);
        EXPECT_EQ(setting.getDoubleValue(), std::get<double>(row.read));
        ASSERT_TRUE(sent.is_double());
        EXPECT_EQ(sent.get_double(), std::get<double>(row.read));
    }
}

// 2147483647 and -2147483648 are the ends of int32 and stay ints, while one past either end
// becomes a double. 4294967301 and 8589934597 would be 5 if cut to 32 bits, so they show that
// nothing wraps. The smallest int32 is spelt -2147483647 - 1 because the literal 2147483648 does
// not fit an int before negation. Numbers past 64 bits, signed or unsigned, still read as the
// double of their value.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsNumber,
    testing::Values(NumberCase{"seven", "7", std::int32_t{7}},
                    NumberCase{"largest_32_bit", "2147483647", std::int32_t{2147483647}},
                    NumberCase{"smallest_32_bit", "-2147483648", std::int32_t{-2147483647 - 1}},
                    NumberCase{"two_to_31", "2147483648", 2147483648.0},
                    NumberCase{"below_32_bits", "-2147483649", -2147483649.0},
                    NumberCase{"two_to_32_plus_5", "4294967301", 4294967301.0},
                    NumberCase{"two_to_33_plus_5", "8589934597", 8589934597.0},
                    NumberCase{"minus_two_to_40", "-1099511627776", -1099511627776.0},
                    NumberCase{"largest_64_bit", "9223372036854775807", 9223372036854775807.0},
                    NumberCase{"smallest_64_bit", "-9223372036854775808", -9223372036854775808.0},
                    NumberCase{"unsigned_64_bit", "9223372036854775811", 9223372036854775811.0},
                    NumberCase{"largest_unsigned_64_bit", "18446744073709551615", 18446744073709551615.0},
                    NumberCase{"beyond_64_bits", "36893488147419103237", 36893488147419103237.0},
                    NumberCase{"whole_double", "3.0", 3.0}),
    CaseName());
