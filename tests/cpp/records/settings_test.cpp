#include <gtest/gtest.h>

#include <variant>

#include "json_common/configuration/settings.hpp"
#include "support/json_test_helpers.hpp"

namespace json = boost::json;
using JsonTest::parse;

TEST(Setting, DefaultIsUninitializedHoldingFalse)
{
    const Setting setting;
    EXPECT_EQ(setting.getType(), Setting::Type::UNINITIALIZED);
    EXPECT_FALSE(setting.getBoolValue());
    EXPECT_THROW((void)setting.getIntValue(), std::bad_variant_access);
    EXPECT_THROW((void)setting.getDoubleValue(), std::bad_variant_access);
    EXPECT_THROW((void)setting.getStringValue(), std::bad_variant_access);
    EXPECT_FALSE(setting.successfullyUpdated());
    const auto reason = setting.getUpdateFailureReason();
    EXPECT_EQ(reason.code, ErrorCodeEnum::NONE);
    EXPECT_EQ(reason.message, "no error occoured");
}

TEST(Setting, ConstructorsAndAssignmentsSetTheMatchingType)
{
    EXPECT_EQ(Setting(true).getType(), Setting::Type::BOOL);
    EXPECT_EQ(Setting(std::int32_t{-7}).getIntValue(), -7);
    EXPECT_EQ(Setting(2.5).getDoubleValue(), 2.5);
    EXPECT_EQ(Setting("text").getStringValue(), "text");
    EXPECT_EQ(Setting(std::string_view("view")).getType(), Setting::Type::STRING);

    Setting setting(std::int32_t{5});
    setting.setSuccessfullyUpdated(true);
    setting.setUpdateFailureReason(ErrorObject(ErrorCodeEnum::SETTINGS_NOT_APPLIED, "not applied"));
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
    SettingsSet set({{"a", Setting(std::int32_t{1})}, {"a", Setting(std::int32_t{2})}, {"b", Setting(true)}});
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(set["a"].getIntValue(), 1);
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(set["c"].getType(), Setting::Type::UNINITIALIZED);
    EXPECT_EQ(set.size(), 3u);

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
    const auto jv = json::value_from(set);
    const auto& object = jv.as_object();
    EXPECT_EQ(object.size(), 4u);
    EXPECT_EQ(object.at("flag"), true);
    EXPECT_TRUE(object.at("count").is_int64());
    EXPECT_EQ(object.at("count"), -3);
    EXPECT_TRUE(object.at("gain").is_double());
    EXPECT_EQ(object.at("label"), "lab");
    EXPECT_FALSE(object.contains("unset"));
}

TEST(SettingsSet, ReadsFourKindsAndKeepsTheLow32BitsOfIntegers)
{
    auto set = settingsSetFromJson(parse(R"({"s":"text","b":true,"i":7,"d":2.5,"n":null,"a":[1],"o":{},
        "wrap":4294967301,"minus":-1,"huge":18446744073709551615,"whole":3.0})")
                                       .as_object());
    ASSERT_EQ(set.size(), 7u);
    EXPECT_EQ(set["s"].getStringValue(), "text");
    EXPECT_TRUE(set["b"].getBoolValue());
    EXPECT_EQ(set["i"].getIntValue(), 7);
    EXPECT_EQ(set["d"].getDoubleValue(), 2.5);
    EXPECT_EQ(set["wrap"].getIntValue(), 5);
    EXPECT_EQ(set["minus"].getIntValue(), -1);
    EXPECT_EQ(set["whole"].getType(), Setting::Type::DOUBLE);
    EXPECT_EQ(set.size(), 7u) << "null, array, object and the unsigned integer make no setting";
    EXPECT_EQ(settingsSetFromJson(json::object()).size(), 0u);
}
