// Readers of the settings replies.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <boost/json.hpp>

#include "json_common/configuration/settings_reply.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "reply_rows.hpp"

namespace json = boost::json;
using namespace ReplyRows;

// The reply holds ten values. Null, the array and the object are dropped, leaving the seven values
// that are strings, booleans, integers or doubles.
TEST(SettingsReader, ReadsStringsBooleansIntegersAndDoublesOnly)
{
    const auto settings = readSettingsReply(replyWith(R"({"settings": {"name": "bench 3", "beep": true, "level": 7,
        "gain": 2.5, "nothing": null, "list": [1], "object": {}, "big": 4294967301, "minus": -1,
        "huge": 18446744073709551615}})"));

    ASSERT_TRUE(settings.has_value()) << testing::PrintToString(settings.error());
    // The checks below look settings up with operator[], so they work on a copy rather than on the
    // const result.
    auto copy = *settings;
    EXPECT_EQ(copy.size(), 7u);
    EXPECT_EQ(copy["name"].getStringValue(), "bench 3");
    EXPECT_TRUE(copy["beep"].getBoolValue());
    EXPECT_EQ(copy["level"].getIntValue(), 7);
    EXPECT_EQ(copy["gain"].getDoubleValue(), 2.5);
    // 4294967301 is 2^32 + 5, beyond a 32-bit int, so it is kept as a double. 18446744073709551615
    // (2^64 − 1) is also a double. -1 fits an int and stays one.
    EXPECT_EQ(copy["big"].getDoubleValue(), 4294967301.0);
    EXPECT_EQ(copy["minus"].getIntValue(), -1);
    EXPECT_EQ(copy["huge"].getDoubleValue(), 18446744073709551615.0);
}

// One row: a reply that must fail to read, and the error it must give.
struct ReadFailureCase {
    const char* name;
    const char* reply;
    ErrorObject expected;
};

class SettingsReadFailure : public testing::TestWithParam<ReadFailureCase> {};

TEST_P(SettingsReadFailure, IsReturned)
{
    const auto settings = readSettingsReply(replyWith(GetParam().reply));

    ASSERT_FALSE(settings.has_value());
    EXPECT_EQ(settings.error(), GetParam().expected);
}

// A success with no settings, or with settings as an array, is incomplete. A FAILED reply without
// an "error" member is unknownError even though its "settings" object is present.
INSTANTIATE_TEST_SUITE_P(Cases, SettingsReadFailure,
                         testing::Values(ReadFailureCase{"success_without_settings", "{}", incomplete},
                                         ReadFailureCase{"settings_array", R"({"settings": []})", incomplete},
                                         ReadFailureCase{"failed_without_error", R"({"status": "FAILED", "settings": {}})",
                                                         unknownError}),
                         CaseName());

// Seven settings are asked for. Each starts with a marker failure reason, and two start marked as
// updated. After the read, every one must hold only what this reply says of it.
TEST(SettingsUpdateReader, PerSettingStatusMustBeExactlySuccessAndNoEarlierOutcomeStays)
{
    // The whole reply is FAILED, yet each setting is still judged by its own outcome. "unasked" is
    // in the reply but not among the settings sent.
    const auto reply = replyWith(R"({"status": "FAILED", "settings": {
        "exact": {"status": "SUCCESS"},
        "lower_case": {"status": "success"},
        "trailing_space": {"status": "SUCCESS "},
        "with_error": {"status": "FAILED", "error": {"number": 32769, "code": "SETTING_OK_BUT_NOT_COMMITTED",
                       "message": "not committed"}},
        "without_error": {"status": "FAILED"},
        "not_an_object": "SUCCESS",
        "unasked": {"status": "SUCCESS"}}})");
    // Marker reason that no setting may keep after the read.
    const ErrorObject earlier(ErrorCodeEnum::SETTINGS_NOT_APPLIED, "earlier");
    SettingsSet settings;
    for (const char* name : {"exact", "lower_case", "trailing_space", "with_error", "without_error", "not_an_object",
                             "omitted"}) {
        // assignInt returns the setting, so the marker reason is set in the same chain.
        settings[name].assignInt(1).setUpdateFailureReason(earlier);
    }
    // These two start as updated, so the test shows the read clears the flag: to a malformed error
    // for one, and to no outcome for the other.
    settings["not_an_object"].setSuccessfullyUpdated(true);
    settings["omitted"].setSuccessfullyUpdated(true);

    readSettingsUpdateReply(reply, settings);

    struct Outcome {
        const char* name;
        bool updated;
        ErrorObject reason;
    };
    // Only the exact text "SUCCESS" counts as success; a different case or a trailing space gives
    // unknownError. A failure carries its own error, or unknownError without one. An outcome that
    // is not an object is malformed and named by its member. A setting the reply omits ends not
    // updated, with no reason.
    for (const auto& [name, updated, reason] :
         {Outcome{"exact", true, ErrorObject()}, Outcome{"lower_case", false, unknownError},
          Outcome{"trailing_space", false, unknownError},
          Outcome{"with_error", false, ErrorObject(ErrorCodeEnum::SETTING_OK_BUT_NOT_COMMITTED, "not committed")},
          Outcome{"without_error", false, unknownError},
          Outcome{"not_an_object", false,
                  ErrorObject(ErrorCodeEnum::JSON_MALFORMED, "json malformed: {0}",
                              R"(the reply's "settings" member "not_an_object" is not an object)")},
          Outcome{"omitted", false, ErrorObject()}}) {
        EXPECT_EQ(settings[name].successfullyUpdated(), updated) << name;
        EXPECT_EQ(settings[name].getUpdateFailureReason(), reason) << name;
    }
    // Still the seven asked for: the reply's "unasked" outcome added no entry.
    EXPECT_EQ(settings.size(), 7u);
}

// One row: a reply that carries no per-setting outcomes, and the error code every setting must end
// with.
struct WholeFailureCase {
    const char* name;
    json::object reply;
    ErrorCodeEnum code;
};

class SettingsUpdateFailure : public testing::TestWithParam<WholeFailureCase> {};

TEST_P(SettingsUpdateFailure, WithoutOutcomesFailsEverySetting)
{
    // "a" starts as updated and "b" does not; both must end failed with the row's code.
    SettingsSet settings;
    settings["a"].assignBool(true).setSuccessfullyUpdated(true);
    settings["b"].assignString("x");

    readSettingsUpdateReply(GetParam().reply, settings);

    for (const char* name : {"a", "b"}) {
        EXPECT_FALSE(settings[name].successfullyUpdated()) << name;
        EXPECT_EQ(settings[name].getUpdateFailureReason().code, GetParam().code) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsUpdateFailure,
    testing::Values(WholeFailureCase{"timed_out",
                                     {{"type", "REPLY"},
                                      {"request_id", "r"},
                                      {"status", "FAILED"},
                                      {"error", ErrorFactory::makeJsonError<ErrorCodeEnum::OPERATION_TIMED_OUT>()}},
                                     ErrorCodeEnum::OPERATION_TIMED_OUT},
                    WholeFailureCase{"refused", replyWith(R"({"status": "FAILED", "error": {"number": 16384,
                                         "code": "PARAMETER_MISSING", "message": "m"}})"),
                                     ErrorCodeEnum::PARAMETER_MISSING},
                    WholeFailureCase{"success_without_outcomes", replyWith("{}"), ErrorCodeEnum::UNKNOWN_ERR}),
    CaseName());
