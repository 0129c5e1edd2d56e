/*
 * Checks that a settings update sends only the settings that were given a value, then records the
 * workstation's answer on each setting: success, a refusal with its error code, or no answer for a
 * setting never sent.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <set>

#include "simulated_session.hpp"

namespace json = boost::json;

TEST_F(SimulatedSession, UpdateRecordsTheWorkstationsOutcomeOfEverySetting)
{
    // Seeds the stored values so the end of the test can tell which updates took: name keeps "a"
    // because the integer 5 is refused for it.
    simulator.call("settings", {{"values", {{"level", 1}, {"name", "a"}, {"beep", false}}}});
    SettingsSet settings;
    settings["level"].assignInt(2);
    settings["name"].assignInt(5);
    settings["beep"].assignBool(true);
    // Naming a setting without assigning it creates an entry with no value; it is not sent, and
    // its failure reason stays an empty ErrorObject.
    settings["unset"];
    settings["unknown"].assignDouble(1.5);

    session.updateSettings(settings);

    const auto sent = requests("/settings/set").at(0).at("settings").as_object();
    // A std::set makes the check independent of the order in which the members were sent.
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

