#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <optional>

#include <boost/system/system_error.hpp>

#include "simulated_session.hpp"

namespace json = boost::json;

namespace {

using ::PrintTo;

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
    std::optional<json::error> code;
};
constexpr Thrown none{};
constexpr Thrown any{true, std::nullopt};
constexpr Thrown error(json::error code)
{
    return {true, code};
}

// The error of a query's result; the success value when it holds a value.
template <class T>
ErrorObject errorOf(const std::expected<T, ErrorObject>& result)
{
    return result ? ErrorObject{} : result.error();
}

void expectThrown(const Thrown& expected, const std::optional<boost::system::error_code>& thrown)
{
    ASSERT_EQ(thrown.has_value(), expected.expected) << (thrown ? thrown->message() : "nothing thrown");
    if (thrown && expected.code) {
        EXPECT_EQ(*thrown, *expected.code) << thrown->message();
    }
}

} // namespace

struct StatusCase {
    const char* name;
    const char* status;
    Thrown thrown;
};

class StatusReader : public SimulatedSession, public testing::WithParamInterface<StatusCase> {};

TEST_P(StatusReader, NeedsEveryMemberOfItsKindAndReportsTheFirstFailure)
{
    const auto& c = GetParam();
    script("/status", std::string(R"({"workstation_status": )") + c.status + "}");

    std::expected<WorkstationStatus, ErrorObject> status;
    expectThrown(c.thrown, thrownBy([&] { status = session.getWorkstationStatus(); }));
    if (!c.thrown.expected) {
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, (WorkstationStatus{.uptime = -1, .busy = true, .last_dc_calibration = ""}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusReader,
    testing::Values(
        StatusCase{"exact", R"({"busy": true, "uptime": -1, "last_dc_calibration": ""})", none},
        StatusCase{"extra_keys", R"({"busy": true, "uptime": -1.0, "last_dc_calibration": "", "x": [1]})", none},
        StatusCase{"without_busy", R"({"uptime": -1, "last_dc_calibration": ""})", any},
        StatusCase{"busy_reported_before_uptime", R"({"busy": 1, "uptime": "1", "last_dc_calibration": ""})",
                   error(json::error::not_bool)},
        StatusCase{"uptime_fraction", R"({"busy": true, "uptime": 1.5, "last_dc_calibration": ""})",
                   error(json::error::not_exact)},
        StatusCase{"calibration_number", R"({"busy": true, "uptime": 1, "last_dc_calibration": 0})",
                   error(json::error::not_string)}),
    CaseName());

struct ConnectionCase {
    const char* name;
    const char* remotePort;
    Thrown thrown;
};

class ConnectionListReader : public SimulatedSession, public testing::WithParamInterface<ConnectionCase> {};

TEST_P(ConnectionListReader, TakesOnlyExactPortsAndNoPartialList)
{
    const auto& c = GetParam();
    const std::string good = R"({"connection_id": "a", "connected_since": "t", "remote_addr": "127.0.0.1",
        "remote_port": 1, "target": "/default", "user_agent": "u", "using_tls": false})";
    std::string element = good;
    element.replace(element.find("\"remote_port\": 1"), 16, std::string("\"remote_port\": ") + c.remotePort);
    script("/connection/list", R"({"connections": [)" + good + "," + element + "]}");

    std::expected<std::vector<WebsocketConnectionInfo>, ErrorObject> list;
    expectThrown(c.thrown, thrownBy([&] { list = session.getEcwConnectionList(); }));
    if (!c.thrown.expected) {
        ASSERT_TRUE(list.has_value());
        ASSERT_EQ(list->size(), 2u);
        EXPECT_EQ((*list)[1].remote_port, 8080);
        EXPECT_EQ((*list)[1].user_agent, "u");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionListReader,
                         testing::Values(ConnectionCase{"integer", "8080", none},
                                         ConnectionCase{"whole_double", "8080.0", none},
                                         ConnectionCase{"fraction", "8080.5", error(json::error::not_exact)},
                                         ConnectionCase{"beyond_32_bits", "3000000000", error(json::error::not_exact)},
                                         ConnectionCase{"text", R"("8080")", error(json::error::not_number)}),
                         CaseName());

TEST_F(SimulatedSession, ConnectionRecordWithoutAMemberThrows)
{
    script("/connection/id", R"({"connection": {"connection_id": "a", "connected_since": "t", "remote_addr": "h",
        "remote_port": 1, "target": "/default", "user_agent": "u"}})");

    EXPECT_TRUE(thrownBy([&] { (void)session.getOwnConnectionInfo(); }).has_value());
}

struct PayloadCase {
    const char* name;
    const char* path;
    const char* reply;
    ErrorObject expected;
};

class QueryPayload : public SimulatedSession, public testing::WithParamInterface<PayloadCase> {};

TEST_P(QueryPayload, OfTheWrongKindOrFailedIsAnError)
{
    const auto& c = GetParam();
    script(c.path, c.reply);

    ErrorObject error;
    const std::string_view path = c.path;
    if (path == "/id") {
        error = errorOf(session.getWorkstationInfo());
    } else if (path == "/status") {
        error = errorOf(session.getWorkstationStatus());
    } else if (path == "/connection/list") {
        error = errorOf(session.getEcwConnectionList());
    } else {
        error = errorOf(session.getOwnConnectionInfo());
    }
    EXPECT_EQ(error, c.expected);
}

const ErrorObject incomplete(ErrorCodeEnum::JSON_MALFORMED, "json malformed: {0}", "incomplete json object received");

INSTANTIATE_TEST_SUITE_P(
    Cases, QueryPayload,
    testing::Values(
        PayloadCase{"identity_missing", "/id", "{}", incomplete},
        PayloadCase{"status_array", "/status", R"({"workstation_status": []})", incomplete},
        PayloadCase{"connections_object", "/connection/list", R"({"connections": {}})", incomplete},
        PayloadCase{"no_connections", "/connection/list", R"({"connections": []})", ErrorObject{}},
        PayloadCase{"own_connection_text", "/connection/id", R"({"connection": "me"})", incomplete},
        PayloadCase{"failed_without_error", "/status", R"({"status": "FAILED"})",
                    ErrorObject(ErrorCodeEnum::UNKNOWN_ERR, "an unknown error occured")}),
    CaseName());

TEST_F(SimulatedSession, DescribesItsOwnConnectionAmongAllAndDropsAnother)
{
    LinkJsonSession other("127.0.0.1", simulator.portText(), 0, "", "");
    ASSERT_EQ(other.connect(), ErrorObject{});

    const auto own = session.getOwnConnectionInfo();
    const auto otherOwn = other.getOwnConnectionInfo();
    const auto list = session.getEcwConnectionList();
    ASSERT_TRUE(own && otherOwn && list);
    EXPECT_EQ(own->target, "/default");
    EXPECT_EQ(own->user_agent, "ostrel_link_lib");
    EXPECT_EQ(own->remote_addr, "127.0.0.1");
    EXPECT_FALSE(own->using_tls);
    EXPECT_EQ(*list, (std::vector{*own, *otherOwn}));

    EXPECT_EQ(session.dropEcwConnection(*otherOwn), ErrorObject{});
    EXPECT_EQ(simulator.call("closed", {{"connection", 1}}).at("code"), 1000);
    const auto remaining = session.getEcwConnectionList();
    ASSERT_TRUE(remaining.has_value());
    EXPECT_EQ(*remaining, std::vector{*own});

    EXPECT_EQ(session.dropEcwConnection(WebsocketConnectionInfo{}).code, ErrorCodeEnum::ID_NOT_FOUND);
    const auto drops =
        simulator.call("requests", {{"do", "/connection/drop"}, {"connection", 0}}).at("requests").as_array();
    ASSERT_EQ(drops.size(), 2u);
    EXPECT_EQ(drops[1].at("connection_id"), "");
}

struct VersionCase {
    const char* name;
    const char* firstReply;
    std::int64_t version;
};

class ProtocolVersion : public SimulatedSession, public testing::WithParamInterface<VersionCase> {};

TEST_P(ProtocolVersion, IsAskedOncePerSession)
{
    const auto& c = GetParam();
    script("/id", c.firstReply);

    EXPECT_EQ(session.getWorkstationProtocolVersion(), c.version);
    simulator.call("identity", {{"identity", {{"protocol_version", 13}}}});
    EXPECT_EQ(session.getWorkstationProtocolVersion(), c.version);
    EXPECT_EQ(requests("/id").size(), 1u);

    // A later identity query sees the change; the kept version does not.
    EXPECT_EQ(session.getWorkstationInfo()->protocol_version, 13);
    EXPECT_EQ(session.getWorkstationProtocolVersion(), c.version);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProtocolVersion,
                         testing::Values(VersionCase{"answered", R"({"workstation": {"protocol_version": 12}})", 12},
                                         VersionCase{"failed", R"({"status": "FAILED"})", 0}),
                         CaseName());
