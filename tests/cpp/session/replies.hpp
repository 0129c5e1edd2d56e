/*
 * Helpers for the reply a failed request gets: building one around an error object, and reading
 * its error code back.
 */
#pragma once

#include <string>
#include <utility>

#include <boost/json.hpp>

// The reply a failed request receives.
inline boost::json::object failedReply(const boost::json::value& requestId, boost::json::object error)
{
    return boost::json::object{
        {"type", "REPLY"}, {"request_id", requestId}, {"status", "FAILED"}, {"error", std::move(error)}};
}

// Throws when the reply holds no error object with a string code.
inline std::string errorCodeOf(const boost::json::object& reply)
{
    return std::string(reply.at("error").at("code").as_string());
}
