#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <chrono>

#include "simulated_session.hpp"
#include "json_common/protocol/base64.hpp"
#include "support/closed_port.hpp"

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

using ::PrintTo;

} // namespace

TEST(HttpIdentity, SendsOneMinimalRequestAndReadsTheIdentity)
{
    WorkstationSimulator simulator;
    const auto info = LinkJsonSession::id("127.0.0.1", simulator.portText(), 2000);

    ASSERT_TRUE(info.has_value()) << testing::PrintToString(info.error());
    EXPECT_EQ(info->protocol_version, 12);
    EXPECT_EQ(info->serial_number, "SIM-000042");
    EXPECT_EQ(info->mode, WorkstationModeEnum::EMULATION);
    const auto requests = simulator.call("http_requests", {{"count", 1}}).at("requests").as_array();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].as_string(),
              "GET /id HTTP/1.1\r\nConnection: close\r\nHost: 127.0.0.1\r\nUser-Agent: ostrel_link_lib\r\n\r\n");
}

struct StatusCase {
    const char* name;
    int status;
    // "reason" as text, or "reason_base64" as bytes.
    json::object answer;
    const char* reported;
};

class HttpIdentityStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(HttpIdentityStatus, IsAnHttpErrorWithTheReasonOrTheStandardPhrase)
{
    const auto& c = GetParam();
    WorkstationSimulator simulator;
    json::object answer = c.answer;
    answer["status"] = c.status;
    simulator.call("http_identity", std::move(answer));

    const auto info = LinkJsonSession::id("127.0.0.1", simulator.portText(), 2000);

    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error(), ErrorObject(ErrorCodeEnum::CONNECTION_HTTP_ERROR, "http error code {0} occured: {1}",
                                        std::int64_t{c.status}, c.reported));
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpIdentityStatus,
                         testing::Values(StatusCase{"not_found", 404, {{"reason", "Not Found"}}, "Not Found"},
                                         StatusCase{"not_found_without_reason", 404, {{"reason", ""}}, "Not Found"},
                                         StatusCase{"own_reason", 500, {{"reason", "Calibration Running"}},
                                                    "Calibration Running"},
                                         // Each byte that starts no UTF-8 sequence becomes U+FFFD.
                                         StatusCase{"reason_not_utf8", 404,
                                                    {{"reason_base64", Base64::encode("\xff\xfeNope \xc3(")}},
                                                    "\xEF\xBF\xBD\xEF\xBF\xBDNope \xEF\xBF\xBD("}),
                         CaseName());

TEST(HttpIdentity, ASilentServerEndsByTheTimeOut)
{
    WorkstationSimulator simulator;
    simulator.call("http_identity", {{"withhold", true}});

    const auto started = std::chrono::steady_clock::now();
    const auto info = LinkJsonSession::id("127.0.0.1", simulator.portText(), 300);
    const auto elapsed = std::chrono::steady_clock::now() - started;

    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().code, ErrorCodeEnum::FAILED_TO_READ_FROM_SOCKET);
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 3s);
}

TEST(HttpIdentity, NothingListeningFailsToConnect)
{
    const auto info = LinkJsonSession::id("127.0.0.1", closedPort(), 2000);

    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error(), ErrorObject(ErrorCodeEnum::CONNECTION_FAILED, "failed to connect"));
}
