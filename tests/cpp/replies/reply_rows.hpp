#pragma once

// Rows of reply-reader tables: replies as JSON texts, and what a reader throws.

#include <optional>
#include <string_view>

#include <boost/json.hpp>
#include <boost/system/system_error.hpp>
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

// The conversion error a call throws; empty when it throws none.
template <class Call>
std::optional<boost::system::error_code> thrownBy(Call&& call)
{
    try {
        call();
    } catch (const boost::system::system_error& e) {
        return e.code();
    }
    return std::nullopt;
}

// A conversion error of the reader; `any` when the test cares only that it throws.
struct Thrown {
    bool expected = false;
    std::optional<boost::json::error> code;
};
constexpr Thrown none{};
constexpr Thrown any{true, std::nullopt};
constexpr Thrown error(boost::json::error code)
{
    return {true, code};
}

inline void expectThrown(const Thrown& expected, const std::optional<boost::system::error_code>& thrown)
{
    ASSERT_EQ(thrown.has_value(), expected.expected) << (thrown ? thrown->message() : "nothing thrown");
    if (thrown && expected.code) {
        EXPECT_EQ(*thrown, *expected.code) << thrown->message();
    }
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
