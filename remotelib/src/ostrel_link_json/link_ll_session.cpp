/*
 * Holds the fixed connection parameters and Basic authorization shared by every transport, and the
 * defaults of a transport with no sink, read hold, queue of its own or line reading: those
 * features take nothing back and tell nothing.
 */
#include "link_ll_session.hpp"

#include "json_common/protocol/base64.hpp"

AbstractLinkLlSession::AbstractLinkLlSession(std::string_view hostname, std::string_view port, int flags,
                                             std::string_view httpUser, std::string_view httpPassword)
    : flags(flags), hostname(hostname), port(port), authorization(makeBasicAuthorization(httpUser, httpPassword))
{
}

std::string AbstractLinkLlSession::makeBasicAuthorization(std::string_view user, std::string_view password)
{
    // Only when both are empty is the result empty, so the request carries no Authorization field;
    // a user alone still gets one.
    if (user.empty() && password.empty()) {
        return {};
    }
    std::string credential;
    // For user "ab" and password "cd": 2 + 1 + 2 = 5 bytes, "ab:cd", before encoding.
    credential.reserve(user.size() + 1 + password.size());
    credential.append(user).append(":").append(password);
    return "Basic " + Base64::encode(credential);
}

std::string AbstractLinkLlSession::getHostAndPort() const
{
    return hostname + ":" + port;
}

void AbstractLinkLlSession::setBinarySinkProvider(BinarySinkProvider)
{
}

void AbstractLinkLlSession::setReadHold(ReadHold)
{
}

bool AbstractLinkLlSession::withdraw(SendTicket)
{
    return false;
}

// No reading at all, so tellsLine below stays false to match.
std::optional<LineReading> AbstractLinkLlSession::readLine(SendTicket)
{
    return std::nullopt;
}

bool AbstractLinkLlSession::tellsLine() const
{
    return false;
}
