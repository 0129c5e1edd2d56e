/*
 * Binds each error code to one fixed message format string at compile time, through explicit
 * specializations of ErrorMessage. It then builds ErrorObject values, or their JSON objects, from
 * a code plus parameters. The primary template is only declared, so calling makeError with a code
 * that has no specialization fails to compile. The texts keep their positional placeholders {0},
 * {1} and so on. These are filled from message_parameters only when the message is formatted; the
 * factory just stores the raw text.
 */
#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "errorobject.hpp"

// Each code the library raises itself has exactly one fixed message.
template <ErrorCodeEnum Code>
struct ErrorMessage;

// Each use defines one explicit specialization, so naming the same code twice is a redefinition
// and does not compile.
#define OSTREL_ERROR_MESSAGE(CODE, TEXT)                        \
    template <>                                                 \
    struct ErrorMessage<ErrorCodeEnum::CODE> {                  \
        static constexpr const char* text = TEXT;               \
    };

OSTREL_ERROR_MESSAGE(NONE, "no error occoured")
OSTREL_ERROR_MESSAGE(CONNECTION_NOT_ESTABLISHED, "no network connection has been established yet")
OSTREL_ERROR_MESSAGE(ALREADY_CONNECTED, "already connected")
OSTREL_ERROR_MESSAGE(CONNECTION_FAILED, "failed to connect")
OSTREL_ERROR_MESSAGE(CONNECTION_BROKEN, "network connection lost")
OSTREL_ERROR_MESSAGE(CONNECTION_WAS_CLOSED, "network connection closed by remote peer")
OSTREL_ERROR_MESSAGE(FAILED_TO_WRITE_TO_SOCKET, "failed to write to socket: {0}")
OSTREL_ERROR_MESSAGE(FAILED_TO_READ_FROM_SOCKET, "failed to read from socket: {0}")
OSTREL_ERROR_MESSAGE(OPERATION_TIMED_OUT, "operation timed out")
OSTREL_ERROR_MESSAGE(CONNECTION_DNS_ERROR, "dns error: {0}")
OSTREL_ERROR_MESSAGE(CONNECTION_HTTP_ERROR, "http error code {0} occured: {1}")
OSTREL_ERROR_MESSAGE(UNAUTHORIZED, "unauthorized")
OSTREL_ERROR_MESSAGE(FAILED_TO_ESTABLISH_WEBSOCKET_CONNECTION, "failed to establish a websocket connection")
OSTREL_ERROR_MESSAGE(PROTOCOL_VERSION_MISMATCH, "protocol version mismatch")
OSTREL_ERROR_MESSAGE(CONNECTION_OF_ANOTHER_PROCESS,
                     "the connection belongs to process {0}, which made it; a forked process makes its own")
OSTREL_ERROR_MESSAGE(JSON_MALFORMED, "json malformed: {0}")
OSTREL_ERROR_MESSAGE(JSON_OBJECT_EXPECTED, "json object expected")
OSTREL_ERROR_MESSAGE(TYPE_NAME_UNKNOWN, "{0} of type name {1} unknown")
OSTREL_ERROR_MESSAGE(PARAMETER_VALUE_TOO_HIGH, "parameter '{0}' is too high: '{1}' {2} '{3}' must be false")
OSTREL_ERROR_MESSAGE(PROPERTY_OBJECT_MISSING, "property '{0}' missing or not an object")
OSTREL_ERROR_MESSAGE(INVALID_PARAMETER, "invalid parameter '{0}': {1}")
OSTREL_ERROR_MESSAGE(ID_NOT_FOUND, "could not find {0} with {1} '{2}'")
OSTREL_ERROR_MESSAGE(TLS_SETUP_FAILED, "TLS setup failed")
OSTREL_ERROR_MESSAGE(TLS_HANDSHAKE_FAILED, "TLS handshake failed")
OSTREL_ERROR_MESSAGE(STOPPED_MANUALLY, "manually stopped")
OSTREL_ERROR_MESSAGE(RESOURCE_CONTENT_INVALID, "resource content invalid: {0}")
OSTREL_ERROR_MESSAGE(RESULT_DATA_DISCARDED,
                     "job result data is not available because 'discard_result_data' was set")
OSTREL_ERROR_MESSAGE(FILE_NOT_FOUND, "file not found: '{0}'")
OSTREL_ERROR_MESSAGE(FILE_COULD_NOT_BE_OPENED, "file '{0}' could not be opened: {1}")
OSTREL_ERROR_MESSAGE(FILE_COULD_NOT_BE_CLOSED, "file '{0}' could not be closed: {1}")
OSTREL_ERROR_MESSAGE(FILE_COULD_NOT_BE_READ, "file '{0}' could not be read: {1}")
OSTREL_ERROR_MESSAGE(FILE_COULD_NOT_BE_WRITTEN, "file '{0}' could not be written: {1}")
OSTREL_ERROR_MESSAGE(FILE_IS_EMPTY, "file is empty: '{0}'")
OSTREL_ERROR_MESSAGE(FILE_VERSION_NOT_SUPPORTED,
                     "file '{0}' has format version {1} which is not supported (supported: {2})")
OSTREL_ERROR_MESSAGE(OUT_OF_MEMORY, "out of memory")
OSTREL_ERROR_MESSAGE(UNEXPECTED_EXCEPTION, "an unexpected exception occured: {0}")
OSTREL_ERROR_MESSAGE(UNKNOWN_ERR, "an unknown error occured")

#undef OSTREL_ERROR_MESSAGE

// Builds error records whose message belongs to their code at compile time: a
// code without a fixed message does not compile.
struct ErrorFactory {
    // The arguments reach ErrorObject's constructor, which turns each one into an ErrorParameter.
    // Each argument must therefore be a bool, an arithmetic type or something convertible to
    // string_view. Their order is what the placeholders refer to:
    // makeError<FILE_COULD_NOT_BE_OPENED>(path, reason) fills {0} with path and {1} with reason.
    template <ErrorCodeEnum Code, class... Args>
    static ErrorObject makeError(Args&&... args)
    {
        return ErrorObject(Code, ErrorMessage<Code>::text, std::forward<Args>(args)...);
    }

    template <ErrorCodeEnum Code, class... Args>
    static boost::json::object makeJsonError(Args&&... args)
    {
        // The value is built through the tag_invoke overload for ErrorObject, which always
        // emplaces an object, so as_object here finds one. Moving out of jv avoids copying its
        // members.
        boost::json::value jv = boost::json::value_from(makeError<Code>(std::forward<Args>(args)...));
        return std::move(jv.as_object());
    }
};
