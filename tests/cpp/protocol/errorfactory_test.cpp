/*
 * Checks the error records that ErrorFactory builds from a code given as a template argument. With
 * no arguments, each code gives its fixed message text with any placeholders left unfilled and an
 * empty parameter list. Arguments become message parameters, which the default formatter fills
 * into the text. makeJsonError writes number, code, message and message_parameters in that order.
 * Two calls with the same code compare equal.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/errorformatter.hpp"

namespace json = boost::json;
using E = ErrorCodeEnum;


// Each code is paired with its exact text, spelling included, so changing any message fails here.
// Placeholders such as {0} stay as written because no arguments are passed.
TEST(ErrorFactory, EveryCodeHasItsFixedMessage)
{
    const std::vector<std::pair<ErrorObject, const char*>> cases = {
        {ErrorFactory::makeError<E::NONE>(), "no error occoured"},
        {ErrorFactory::makeError<E::CONNECTION_NOT_ESTABLISHED>(), "no network connection has been established yet"},
        {ErrorFactory::makeError<E::ALREADY_CONNECTED>(), "already connected"},
        {ErrorFactory::makeError<E::CONNECTION_FAILED>(), "failed to connect"},
        {ErrorFactory::makeError<E::CONNECTION_BROKEN>(), "network connection lost"},
        {ErrorFactory::makeError<E::CONNECTION_WAS_CLOSED>(), "network connection closed by remote peer"},
        {ErrorFactory::makeError<E::FAILED_TO_WRITE_TO_SOCKET>(), "failed to write to socket: {0}"},
        {ErrorFactory::makeError<E::FAILED_TO_READ_FROM_SOCKET>(), "failed to read from socket: {0}"},
        {ErrorFactory::makeError<E::OPERATION_TIMED_OUT>(), "operation timed out"},
        {ErrorFactory::makeError<E::CONNECTION_DNS_ERROR>(), "dns error: {0}"},
        {ErrorFactory::makeError<E::CONNECTION_HTTP_ERROR>(), "http error code {0} occured: {1}"},
        {ErrorFactory::makeError<E::UNAUTHORIZED>(), "unauthorized"},
        {ErrorFactory::makeError<E::FAILED_TO_ESTABLISH_WEBSOCKET_CONNECTION>(),
         "failed to establish a websocket connection"},
        {ErrorFactory::makeError<E::PROTOCOL_VERSION_MISMATCH>(), "protocol version mismatch"},
        {ErrorFactory::makeError<E::CONNECTION_OF_ANOTHER_PROCESS>(),
         "the connection belongs to process {0}, which made it; a forked process makes its own"},
        {ErrorFactory::makeError<E::JSON_MALFORMED>(), "json malformed: {0}"},
        {ErrorFactory::makeError<E::JSON_OBJECT_EXPECTED>(), "json object expected"},
        {ErrorFactory::makeError<E::TYPE_NAME_UNKNOWN>(), "{0} of type name {1} unknown"},
        {ErrorFactory::makeError<E::PARAMETER_VALUE_TOO_HIGH>(),
         "parameter '{0}' is too high: '{1}' {2} '{3}' must be false"},
        {ErrorFactory::makeError<E::PROPERTY_OBJECT_MISSING>(), "property '{0}' missing or not an object"},
        {ErrorFactory::makeError<E::INVALID_PARAMETER>(), "invalid parameter '{0}': {1}"},
        {ErrorFactory::makeError<E::ID_NOT_FOUND>(), "could not find {0} with {1} '{2}'"},
        {ErrorFactory::makeError<E::TLS_SETUP_FAILED>(), "TLS setup failed"},
        {ErrorFactory::makeError<E::TLS_HANDSHAKE_FAILED>(), "TLS handshake failed"},
        {ErrorFactory::makeError<E::STOPPED_MANUALLY>(), "manually stopped"},
        {ErrorFactory::makeError<E::RESOURCE_CONTENT_INVALID>(), "resource content invalid: {0}"},
        {ErrorFactory::makeError<E::RESULT_DATA_DISCARDED>(),
         "job result data is not available because 'discard_result_data' was set"},
        {ErrorFactory::makeError<E::FILE_NOT_FOUND>(), "file not found: '{0}'"},
        {ErrorFactory::makeError<E::FILE_COULD_NOT_BE_OPENED>(), "file '{0}' could not be opened: {1}"},
        {ErrorFactory::makeError<E::FILE_COULD_NOT_BE_CLOSED>(), "file '{0}' could not be closed: {1}"},
        {ErrorFactory::makeError<E::FILE_COULD_NOT_BE_READ>(), "file '{0}' could not be read: {1}"},
        {ErrorFactory::makeError<E::FILE_COULD_NOT_BE_WRITTEN>(), "file '{0}' could not be written: {1}"},
        {ErrorFactory::makeError<E::FILE_IS_EMPTY>(), "file is empty: '{0}'"},
        {ErrorFactory::makeError<E::FILE_VERSION_NOT_SUPPORTED>(),
         "file '{0}' has format version {1} which is not supported (supported: {2})"},
        {ErrorFactory::makeError<E::OUT_OF_MEMORY>(), "out of memory"},
        {ErrorFactory::makeError<E::UNEXPECTED_EXCEPTION>(), "an unexpected exception occured: {0}"},
        {ErrorFactory::makeError<E::UNKNOWN_ERR>(), "an unknown error occured"},
    };
    for (const auto& [error, message] : cases) {
        // errorCodeName labels any failing line with the name of its code.
        EXPECT_EQ(error.message, message) << errorCodeName(error.code);
        EXPECT_TRUE(error.message_parameters.empty());
    }
}

TEST(ErrorFactory, JsonErrorOfTimeout)
{
    // This expected text fixes the number 4103 and the key order. An error made without arguments
    // still writes message_parameters as an empty array.
    const auto object = ErrorFactory::makeJsonError<E::OPERATION_TIMED_OUT>();
    EXPECT_EQ(json::serialize(object),
              R"({"number":4103,"code":"OPERATION_TIMED_OUT","message":"operation timed out","message_parameters":[]})");
}

TEST(ErrorFactory, IdNotFoundFormatsWithItsParameters)
{
    // A string literal and a std::string both become alternative 4 of the parameter variant, the
    // alternative that string arguments take. The formatter then fills {0}, {1} and {2} in
    // argument order.
    const auto error = ErrorFactory::makeError<E::ID_NOT_FOUND>("job", "job_id", std::string("a1b2c"));
    ASSERT_EQ(error.message_parameters.size(), 3u);
    for (const auto& parameter : error.message_parameters) {
        EXPECT_EQ(parameter.index(), 4u);
    }
    EXPECT_EQ(ErrorFormatters::defaultErrorFormatter.format(error), "could not find job with job_id 'a1b2c'");
}

TEST(ErrorFactory, HttpStatusStaysANumber)
{
    // An int HTTP status is stored and written as a JSON int64, not as text or a double, while the
    // reason phrase stays a string.
    const auto object = ErrorFactory::makeJsonError<E::CONNECTION_HTTP_ERROR>(404, "Not Found");
    const auto& parameters = object.at("message_parameters").as_array();
    ASSERT_EQ(parameters.size(), 2u);
    EXPECT_TRUE(parameters[0].is_int64());
    EXPECT_EQ(parameters[0].as_int64(), 404);
    EXPECT_EQ(parameters[1].as_string(), "Not Found");
}

TEST(ErrorFactory, SameCodeGivesEqualRecords)
{
    // Both records and JSON objects compare by value, so separate calls with the same code give
    // equal results.
    EXPECT_EQ(ErrorFactory::makeError<E::STOPPED_MANUALLY>(), ErrorFactory::makeError<E::STOPPED_MANUALLY>());
    EXPECT_EQ(ErrorFactory::makeJsonError<E::CONNECTION_WAS_CLOSED>(),
              ErrorFactory::makeJsonError<E::CONNECTION_WAS_CLOSED>());
}
