#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <set>

#include "simulated_session.hpp"

namespace json = boost::json;

namespace {

using ::PrintTo;

const ErrorObject unknownError(ErrorCodeEnum::UNKNOWN_ERR, "an unknown error occured");

} // namespace

TEST_F(SimulatedSession, ReadsStringsBooleansIntegersAndDoublesOnly)
{
    simulator.call("settings", {{"values", json::parse(R"({"name": "bench 3", "beep": true, "level": 7, "gain": 2.5,
        "nothing": null, "list": [1], "object": {}, "wrapped": 4294967301, "minus": -1,
        "huge": 18446744073709551615})")}});

    const auto settings = session.getAllSettings();

    ASSERT_TRUE(settings.has_value()) << testing::PrintToString(settings.error());
    auto copy = *settings;
    EXPECT_EQ(copy.size(), 6u);
    EXPECT_EQ(copy["name"].getStringValue(), "bench 3");
    EXPECT_TRUE(copy["beep"].getBoolValue());
    EXPECT_EQ(copy["level"].getIntValue(), 7);
    EXPECT_EQ(copy["gain"].getDoubleValue(), 2.5);
    EXPECT_EQ(copy["wrapped"].getIntValue(), 5);
    EXPECT_EQ(copy["minus"].getIntValue(), -1);
}

struct ReadFailureCase {
    const char* name;
    const char* reply;
    ErrorObject expected;
};

class SettingsReadFailure : public SimulatedSession, public testing::WithParamInterface<ReadFailureCase> {};

TEST_P(SettingsReadFailure, IsReturned)
{
    script("/settings/get", GetParam().reply);

    const auto settings = session.getAllSettings();

    ASSERT_FALSE(settings.has_value());
    EXPECT_EQ(settings.error(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsReadFailure,
    testing::Values(ReadFailureCase{"success_without_settings", "{}",
                                    ErrorObject(ErrorCodeEnum::JSON_MALFORMED, "json malformed: {0}",
                                                "incomplete json object received")},
                    ReadFailureCase{"settings_array", R"({"settings": []})",
                                    ErrorObject(ErrorCodeEnum::JSON_MALFORMED, "json malformed: {0}",
                                                "incomplete json object received")},
                    ReadFailureCase{"failed_without_error", R"({"status": "FAILED", "settings": {}})", unknownError}),
    CaseName());

TEST_F(SimulatedSession, UpdateRecordsTheWorkstationsOutcomeOfEverySetting)
{
    simulator.call("settings", {{"values", {{"level", 1}, {"name", "a"}, {"beep", false}}}});
    SettingsSet settings;
    settings["level"].assignInt(2);
    settings["name"].assignInt(5);
    settings["beep"].assignBool(true);
    settings["unset"];
    settings["unknown"].assignDouble(1.5);

    session.updateSettings(settings);

    const auto sent = requests("/settings/set").at(0).at("settings").as_object();
    std::set<std::string> sentNames;
    for (const auto& member : sent) {
        sentNames.emplace(member.key());
    }
    EXPECT_EQ(sentNames, (std::set<std::string>{"level", "name", "beep", "unknown"}));
    EXPECT_EQ(sent.at("unknown"), 1.5);

    EXPECT_TRUE(settings["level"].successfullyUpdated());
    EXPECT_TRUE(settings["beep"].successfullyUpdated());
    EXPECT_FALSE(settings["name"].successfullyUpdated());
    EXPECT_EQ(settings["name"].getUpdateFailureReason().code, ErrorCodeEnum::INVALID_PARAMETER);
    EXPECT_EQ(settings["unknown"].getUpdateFailureReason().code, ErrorCodeEnum::ID_NOT_FOUND);
    EXPECT_FALSE(settings["unset"].successfullyUpdated());
    EXPECT_EQ(settings["unset"].getUpdateFailureReason(), ErrorObject{});
    EXPECT_FALSE(settings.allSuccessfullyUpdated());

    const auto stored = simulator.call("settings").at("settings").as_object();
    EXPECT_EQ(stored.at("level"), 2);
    EXPECT_EQ(stored.at("beep"), true);
    EXPECT_EQ(stored.at("name"), "a");
}

TEST_F(SimulatedSession, PerSettingStatusMustBeExactlySuccessAndAbsentOutcomesChangeNothing)
{
    script("/settings/set", R"({"status": "FAILED", "settings": {
        "exact": {"status": "SUCCESS"},
        "lower_case": {"status": "success"},
        "trailing_space": {"status": "SUCCESS "},
        "with_error": {"status": "FAILED", "error": {"number": 32769, "code": "SETTING_OK_BUT_NOT_COMMITTED",
                       "message": "not committed"}},
        "without_error": {"status": "FAILED"},
        "not_an_object": "SUCCESS",
        "unasked": {"status": "SUCCESS"}}})");
    const ErrorObject earlier(ErrorCodeEnum::SETTINGS_NOT_APPLIED, "earlier");
    SettingsSet settings;
    for (const char* name : {"exact", "lower_case", "trailing_space", "with_error", "without_error", "not_an_object",
                             "omitted"}) {
        settings[name].assignInt(1).setUpdateFailureReason(earlier);
    }
    settings["not_an_object"].setSuccessfullyUpdated(true);
    settings["omitted"].setSuccessfullyUpdated(true);

    session.updateSettings(settings);

    struct Outcome {
        const char* name;
        bool updated;
        ErrorObject reason;
    };
    for (const auto& [name, updated, reason] :
         {Outcome{"exact", true, earlier}, Outcome{"lower_case", false, unknownError},
          Outcome{"trailing_space", false, unknownError},
          Outcome{"with_error", false, ErrorObject(ErrorCodeEnum::SETTING_OK_BUT_NOT_COMMITTED, "not committed")},
          Outcome{"without_error", false, unknownError}, Outcome{"not_an_object", true, earlier},
          Outcome{"omitted", true, earlier}}) {
        EXPECT_EQ(settings[name].successfullyUpdated(), updated) << name;
        EXPECT_EQ(settings[name].getUpdateFailureReason(), reason) << name;
    }
    EXPECT_EQ(settings.size(), 7u);
}

struct WholeFailureCase {
    const char* name;
    json::object script;
    ErrorCodeEnum code;
};

class SettingsUpdateFailure : public SimulatedSession, public testing::WithParamInterface<WholeFailureCase> {};

TEST_P(SettingsUpdateFailure, WithoutOutcomesFailsEverySetting)
{
    session.setRequestTimeout(100);
    auto arguments = GetParam().script;
    arguments["do"] = "/settings/set";
    simulator.call("script", arguments);
    SettingsSet settings;
    settings["a"].assignBool(true).setSuccessfullyUpdated(true);
    settings["b"].assignString("x");

    session.updateSettings(settings);

    for (const char* name : {"a", "b"}) {
        EXPECT_FALSE(settings[name].successfullyUpdated()) << name;
        EXPECT_EQ(settings[name].getUpdateFailureReason().code, GetParam().code) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsUpdateFailure,
    testing::Values(WholeFailureCase{"timed_out", {{"no_reply", true}}, ErrorCodeEnum::OPERATION_TIMED_OUT},
                    WholeFailureCase{"refused",
                                     {{"reply", json::parse(R"({"status": "FAILED", "error": {"number": 16384,
                                         "code": "PARAMETER_MISSING", "message": "m"}})")}},
                                     ErrorCodeEnum::PARAMETER_MISSING},
                    WholeFailureCase{"success_without_outcomes", {{"reply", json::object{}}},
                                     ErrorCodeEnum::UNKNOWN_ERR}),
    CaseName());
