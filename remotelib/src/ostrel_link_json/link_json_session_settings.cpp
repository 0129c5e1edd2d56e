// Reading and changing the workstation's settings.
#include "link_json_session.hpp"

#include <boost/json/value_from.hpp>

#include "json_common/configuration/settings_reply.hpp"

namespace json = boost::json;

std::expected<SettingsSet, ErrorObject> LinkJsonSession::getAllSettings()
{
    const BlockingCallScope scope(*this);
    // Unlike the resource calls, these requests pass no time limit of their own.
    return readSettingsReply(sendRequest({{"do", "/settings/get"}}));
}

json::object LinkJsonSession::updateSettings(SettingsSet& settings)
{
    const BlockingCallScope scope(*this);
    // The settings are sent serialized whole, and the workstation's reply is then read back into
    // the same set.
    auto reply = sendRequest({{"do", "/settings/set"}, {"settings", json::value_from(settings)}});
    updateSettingsVector(reply, settings);
    // The caller gets the raw reply as well, after its values have been written back into the
    // settings.
    return reply;
}

void LinkJsonSession::updateSettingsVector(const json::object& reply, SettingsSet& settings)
{
    readSettingsUpdateReply(reply, settings);
}
