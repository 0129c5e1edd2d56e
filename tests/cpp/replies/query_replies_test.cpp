// Readers of the workstation and connection queries and of the identity body.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <string>

#include "json_common/configuration/device/workstationinfo_reply.hpp"
#include "json_common/protocol/replyreader.hpp"
#include "ostrel_link_json/workstationstatus_reply.hpp"
#include "reply_rows.hpp"

namespace json = boost::json;
using namespace ReplyRows;

struct OutcomeCase {
    const char* name;
    const char* reply;
    ErrorObject expected;
};

class OutcomeReply : public testing::TestWithParam<OutcomeCase> {};

// A reply that is not a failure gives an empty ErrorObject. The rows show that an error member is
// ignored unless the status is "FAILED", and that "success" in lower case or a null status gives
// unknownError.
TEST_P(OutcomeReply, IsNoneOrTheRepliedError)
{
    EXPECT_EQ(readOutcomeReply(replyWith(GetParam().reply)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutcomeReply,
    testing::Values(OutcomeCase{"success", "{}", ErrorObject{}},
                    OutcomeCase{"success_with_a_stray_error", R"({"error": {"number": 16384, "code": "PARAMETER_MISSING",
                                    "message": "m"}})",
                                ErrorObject{}},
                    OutcomeCase{"failed", R"({"status": "FAILED", "error": {"number": 16400, "code": "ID_NOT_FOUND",
                                    "message": "gone"}})",
                                ErrorObject(ErrorCodeEnum::ID_NOT_FOUND, "gone")},
                    OutcomeCase{"lower_case_success", R"({"status": "success"})", unknownError},
                    OutcomeCase{"no_status", R"({"status": null})", unknownError}),
    CaseName());

struct StatusCase {
    const char* name;
    const char* status;
    // Why it cannot be read; none when it can.
    const char* why;
};

class StatusReader : public testing::TestWithParam<StatusCase> {};

// The reader must not throw either way. A successful read must equal uptime -1, busy true and an
// empty calibration. The "extra_keys" row shows that unknown members are ignored and that -1.0 is
// taken as -1.
TEST_P(StatusReader, NeedsEveryMemberOfItsKindAndReportsTheFirstFailure)
{
    const auto& c = GetParam();
    const auto reply = replyWith(std::string(R"({"workstation_status": )") + c.status + "}");

    std::expected<WorkstationStatus, ErrorObject> status;
    ASSERT_NO_THROW(status = readWorkstationStatusReply(reply));
    if (c.why == nullptr) {
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, (WorkstationStatus{.uptime = -1, .busy = true, .last_dc_calibration = ""}));
    } else {
        EXPECT_EQ(errorOf(status), ErrorObject(ErrorCodeEnum::JSON_MALFORMED, "json malformed: {0}", c.why));
    }
}

// In "busy_reported_before_uptime" both busy and uptime are wrong, and only busy is named: the
// first member that fails in the reader's order.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusReader,
    testing::Values(
        StatusCase{"exact", R"({"busy": true, "uptime": -1, "last_dc_calibration": ""})", nullptr},
        StatusCase{"extra_keys", R"({"busy": true, "uptime": -1.0, "last_dc_calibration": "", "x": [1]})", nullptr},
        StatusCase{"without_busy", R"({"uptime": -1, "last_dc_calibration": ""})",
                   R"(the reply's "workstation_status" member "busy" is missing)"},
        StatusCase{"busy_reported_before_uptime", R"({"busy": 1, "uptime": "1", "last_dc_calibration": ""})",
                   R"(the reply's "workstation_status" member "busy" cannot be read: value is not boolean)"},
        StatusCase{"uptime_fraction", R"({"busy": true, "uptime": 1.5, "last_dc_calibration": ""})",
                   R"(the reply's "workstation_status" member "uptime" cannot be read: not exact)"},
        StatusCase{"calibration_number", R"({"busy": true, "uptime": 1, "last_dc_calibration": 0})",
                   R"(the reply's "workstation_status" member "last_dc_calibration" cannot be read: value is not a string)"}),
    CaseName());

struct ConnectionCase {
    const char* name;
    const char* remotePort;
    // Why the list cannot be read; none when it can.
    const char* why;
};

class ConnectionListReader : public testing::TestWithParam<ConnectionCase> {};

TEST_P(ConnectionListReader, TakesOnlyExactPortsAndNoPartialList)
{
    const auto& c = GetParam();
    // A valid connection record with remote_port 1. The second element is made from it by changing
    // only the port.
    const std::string good = R"({"connection_id": "a", "connected_since": "t", "remote_addr": "127.0.0.1",
        "remote_port": 1, "target": "/default", "user_agent": "u", "using_tls": false})";
    std::string element = good;
    // Replaces the 16 characters `"remote_port": 1` with the case's port. The changed record is
    // element 1, which is why the errors name "connections"[1].
    element.replace(element.find("\"remote_port\": 1"), 16, std::string("\"remote_port\": ") + c.remotePort);
    // A valid element comes first, so a failure in the second must give an error rather than a
    // list holding only the first.
    const auto reply = replyWith(R"({"connections": [)" + good + "," + element + "]}");

    std::expected<std::vector<WebsocketConnectionInfo>, ErrorObject> list;
    ASSERT_NO_THROW(list = readConnectionListReply(reply));
    if (c.why == nullptr) {
        ASSERT_TRUE(list.has_value());
        ASSERT_EQ(list->size(), 2u);
        // 8080 must come out the same whether it was written as 8080 or 8080.0.
        EXPECT_EQ((*list)[1].remote_port, 8080);
        EXPECT_EQ((*list)[1].user_agent, "u");
    } else {
        EXPECT_EQ(errorOf(list), ErrorObject(ErrorCodeEnum::JSON_MALFORMED, "json malformed: {0}", c.why));
    }
}

// A fraction and an out-of-range count both give "not exact", while a string gives "not a number".
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionListReader,
    testing::Values(ConnectionCase{"integer", "8080", nullptr}, ConnectionCase{"whole_double", "8080.0", nullptr},
                    ConnectionCase{"fraction", "8080.5",
                                   R"(the reply's "connections"[1] member "remote_port" cannot be read: not exact)"},
                    ConnectionCase{"beyond_32_bits", "3000000000",
                                   R"(the reply's "connections"[1] member "remote_port" cannot be read: not exact)"},
                    ConnectionCase{"text", R"("8080")",
                                   R"(the reply's "connections"[1] member "remote_port" cannot be read: not a number)"}),
    CaseName());

// The own-connection record leaves out "using_tls", and the error names that member as missing.
TEST(ConnectionReader, ARecordWithoutAMemberIsMalformed)
{
    const auto reply = replyWith(R"({"connection": {"connection_id": "a", "connected_since": "t", "remote_addr": "h",
        "remote_port": 1, "target": "/default", "user_agent": "u"}})");

    EXPECT_EQ(errorOf(readOwnConnectionReply(reply)),
              ErrorObject(ErrorCodeEnum::JSON_MALFORMED, "json malformed: {0}",
                          R"(the reply's "connection" member "using_tls" is missing)"));
}

struct PayloadCase {
    const char* name;
    const char* path;
    const char* reply;
    ErrorObject expected;
};

class QueryPayload : public testing::TestWithParam<PayloadCase> {};

// The path chooses the reader. Any path other than the three named, such as "/connection/id", goes
// to readOwnConnectionReply.
TEST_P(QueryPayload, OfTheWrongKindOrFailedIsAnError)
{
    const auto& c = GetParam();
    const auto reply = replyWith(c.reply);

    ErrorObject error;
    const std::string_view path = c.path;
    if (path == "/id") {
        error = errorOf(readWorkstationInfoReply(reply));
    } else if (path == "/status") {
        error = errorOf(readWorkstationStatusReply(reply));
    } else if (path == "/connection/list") {
        error = errorOf(readConnectionListReply(reply));
    } else {
        error = errorOf(readOwnConnectionReply(reply));
    }
    EXPECT_EQ(error, c.expected);
}

// A payload of the wrong JSON kind gives `incomplete`, while an empty connection list is a
// success. In "failed_identity" a FAILED reply returns its own error even though a "workstation"
// object is present.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueryPayload,
    testing::Values(
        PayloadCase{"identity_missing", "/id", "{}", incomplete},
        PayloadCase{"identity_text", "/id", R"({"workstation": "SIM-1"})", incomplete},
        PayloadCase{"status_array", "/status", R"({"workstation_status": []})", incomplete},
        PayloadCase{"connections_object", "/connection/list", R"({"connections": {}})", incomplete},
        PayloadCase{"no_connections", "/connection/list", R"({"connections": []})", ErrorObject{}},
        PayloadCase{"own_connection_text", "/connection/id", R"({"connection": "me"})", incomplete},
        PayloadCase{"failed_without_error", "/status", R"({"status": "FAILED"})", unknownError},
        PayloadCase{"failed_identity", "/id", R"({"status": "FAILED", "workstation": {}, "error": {"number": 16400,
                       "code": "ID_NOT_FOUND", "message": "gone"}})",
                    ErrorObject(ErrorCodeEnum::ID_NOT_FOUND, "gone")}),
    CaseName());

// Accepted although the workstation lacks other members. The mode "emulation" is expected to come
// back as NORMAL.
TEST(IdentityReader, TakesTheWorkstationLeniently)
{
    const auto info = readWorkstationInfoReply(
        replyWith(R"({"workstation": {"protocol_version": 12, "serial_number": "S1", "mode": "emulation"}})"));

    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->protocol_version, 12);
    EXPECT_EQ(info->serial_number, "S1");
    EXPECT_EQ(info->mode, WorkstationModeEnum::NORMAL);
}

struct BodyCase {
    const char* name;
    const char* body;
    ErrorCodeEnum code;
    const char* formatted;
};

class IdentityBody : public testing::TestWithParam<BodyCase> {};

// A row's code of NONE means the body must read successfully with serial S1. A null `formatted`
// leaves the message unchecked.
TEST_P(IdentityBody, IsReadAsAReply)
{
    const auto& c = GetParam();

    // The body is raw text, so parsing is part of what is tested, not only reading the reply.
    const auto info = readIdentityBody(c.body);

    if (c.code == ErrorCodeEnum::NONE) {
        ASSERT_TRUE(info.has_value()) << testing::PrintToString(info.error());
        EXPECT_EQ(info->serial_number, "S1");
        return;
    }
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().code, c.code);
    if (c.formatted != nullptr) {
        EXPECT_EQ(info.error().getMessageFormatted(), c.formatted);
    }
}

// The first row shows that the body parser accepts a comment and trailing commas. In the last row
// "parameter '{0}' missing" with the parameter ["x"] formats to "parameter 'x' missing".
INSTANTIATE_TEST_SUITE_P(
    Cases, IdentityBody,
    testing::Values(
        BodyCase{"comment_and_trailing_comma",
                 R"({"status": "SUCCESS", /* kept */ "workstation": {"serial_number": "S1",},})", ErrorCodeEnum::NONE,
                 nullptr},
        BodyCase{"not_json", "<html>", ErrorCodeEnum::JSON_MALFORMED, "json malformed: it is not valid JSON (syntax error)"},
        BodyCase{"array", R"([{"status": "SUCCESS"}])", ErrorCodeEnum::JSON_OBJECT_EXPECTED, "json object expected"},
        BodyCase{"status_number", R"({"status": 1})", ErrorCodeEnum::JSON_MALFORMED, "json malformed: status"},
        BodyCase{"no_workstation", R"({"status": "SUCCESS"})", ErrorCodeEnum::PROPERTY_OBJECT_MISSING,
                 "property 'workstation' missing or not an object"},
        BodyCase{"failed_without_error", R"({"status": "FAILED"})", ErrorCodeEnum::UNKNOWN_ERR,
                 "an unknown error occured"},
        BodyCase{"failed_with_error",
                 R"({"status": "FAILED", "error": {"number": 16384, "code": "PARAMETER_MISSING",
                     "message": "parameter '{0}' missing", "message_parameters": ["x"]}})",
                 ErrorCodeEnum::PARAMETER_MISSING, "parameter 'x' missing"}),
    CaseName());
