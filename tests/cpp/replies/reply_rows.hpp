#pragma once

// Rows of reply-reader tables: replies as JSON texts, and the errors readers give.

#include <expected>
#include <string_view>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/error_object_print.hpp"
#include "support/json_test_helpers.hpp"

namespace ReplyRows {

// A reply of the workstation: "type" REPLY, a request id and "status" SUCCESS,
// then the members of the object text `fields`, which may replace "status".
inline boost::json::object replyWith(std::string_view fields)
{
    boost::json::object reply{{"type", "REPLY"}, {"request_id", "00000000-0000-4000-8000-000000000000"},
                              {"status", "SUCCESS"}};
    const auto added = JsonTest::parse(fields);
    for (const auto& [key, value] : added.as_object()) {
        reply[key] = value;
    }
    return reply;
}

// The error of a reader's result; the success value when it holds a value.
template <class T>
ErrorObject errorOf(const std::expected<T, ErrorObject>& result)
{
    return result ? ErrorObject{} : result.error();
}

const ErrorObject incomplete(ErrorCodeEnum::JSON_MALFORMED, "json malformed: {0}", "incomplete json object received");
const ErrorObject unknownError(ErrorCodeEnum::UNKNOWN_ERR, "an unknown error occured");

} // namespace ReplyRows
