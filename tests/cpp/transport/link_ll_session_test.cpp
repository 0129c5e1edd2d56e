/*
 * Checks the link session's pieces that need no live peer: the Basic authorization value built
 * from user and password, the host and port text, the factory's choice of plain or TLS session by
 * flags, and how start, send and stop behave when no connection exists. Most checks go through
 * RecordingTransport, which builds a session from named options and passes calls to it through the
 * arrow operator.
 */
#include <gtest/gtest.h>

#include "recording_transport.hpp"
#include "support/closed_port.hpp"
#include "support/named_case.hpp"

namespace {

// Table cases print by their names (support/named_case.hpp).
using ::PrintTo;

struct AuthorizationCase {
    const char* name;
    const char* user;
    const char* password;
    const char* expected;
};

class BasicAuthorization : public testing::TestWithParam<AuthorizationCase> {};

TEST_P(BasicAuthorization, EncodesUserColonPassword)
{
    const auto& c = GetParam();
    // Compared without printing: the value carries a password.
    EXPECT_TRUE(AbstractLinkLlSession::makeBasicAuthorization(c.user, c.password) == c.expected);
}

// Each case is named so a failure shows which credential shape broke while the encoded value stays
// unprinted; an empty user or password still keeps the separating colon.
INSTANTIATE_TEST_SUITE_P(
    Credentials, BasicAuthorization,
    testing::Values(AuthorizationCase{"BothEmptyGiveNoField", "", "", ""},
                    AuthorizationCase{"OnlyUserKeepsTheColon", "user", "", "Basic dXNlcjo="},
                    AuthorizationCase{"OnlyPasswordKeepsTheColon", "", "pw", "Basic OnB3"},
                    AuthorizationCase{"NoPadding", "a", "b", "Basic YTpi"},
                    AuthorizationCase{"TwoPaddingCharacters", "ab", "c", "Basic YWI6Yw=="},
                    AuthorizationCase{"ColonInPassword", "operator", "s3cr:et", "Basic b3BlcmF0b3I6czNjcjpldA=="},
                    AuthorizationCase{"Rfc7617Example", "Aladdin", "open sesame",
                                      "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="}),
    CaseName());

TEST(LinkLlSession, HostAndPortAreJoinedAsGiven)
{
    const std::vector<std::pair<std::pair<const char*, const char*>, const char*>> cases = {
        {{"10.0.0.7", "1994"}, "10.0.0.7:1994"},
        {{"::1", "1994"}, "::1:1994"},
        {{"workstation", "https"}, "workstation:https"},
    };
    for (const auto& [input, expected] : cases) {
        RecordingTransport transport({.hostname = input.first, .port = input.second});
        EXPECT_EQ(transport->getHostAndPort(), expected);
    }
}

TEST(LinkLlSession, FactoryPicksTheVariantFromTheFlags)
{
    RecordingTransport plain({.port = "1994", .flags = flagBits({Flags::IGNORE_PROTOCOL_MISMATCH}),
                              .user = "u", .password = "p"});
    EXPECT_EQ(plain->getSslImpl(), nullptr);
    EXPECT_EQ(plain->flags, 16);
    // Hostname and timeout are not given to this transport, so these checks pin the defaults
    // RecordingTransport supplies.
    EXPECT_EQ(plain->hostname, "127.0.0.1");
    EXPECT_EQ(plain->port, "1994");
    EXPECT_FALSE(plain->authorization.empty());
    EXPECT_EQ(plain->timeout, 1500ms);
    EXPECT_EQ(plain->getConnectionStatus(), ConnectionStatus::DISCONNECTED);

    RecordingTransport tls({.port = "1994", .flags = flagBits({Flags::USE_SSL, Flags::SSL_DO_NOT_USE_SYSTEM_CAS})});
    EXPECT_NE(tls->getSslImpl(), nullptr);
    EXPECT_TRUE(tls->authorization.empty());
    EXPECT_EQ(tls->getConnectionStatus(), ConnectionStatus::DISCONNECTED);
}

TEST(LinkLlSession, DestroyingNullLeavesTheFactoryWorking)
{
    // The first pass uses flags 0, a plain session; the second uses the TLS flags, so both
    // variants get the null case.
    for (const int flags : {0, flagBits({Flags::USE_SSL, Flags::SSL_DO_NOT_USE_SYSTEM_CAS})}) {
        std::unique_ptr<LinkLlSessionAbstractFactory> factory(
            makeLinkLlSessionFactory("127.0.0.1", "1994", flags, "", ""));
        // Destroying null must leave the factory able to create and destroy a real session
        // afterwards.
        factory->destroySession(nullptr);
        AbstractLinkLlSession* session = factory->createSession();
        ASSERT_NE(session, nullptr) << flags;
        EXPECT_EQ(session->getConnectionStatus(), ConnectionStatus::DISCONNECTED) << flags;
        factory->destroySession(session);
    }
}

TEST(LinkLlSession, TlsHelperStaysTheSameAcrossRuns)
{
    RecordingTransport transport(
        {.port = closedPort(), .flags = flagBits({Flags::USE_SSL, Flags::SSL_DO_NOT_USE_SYSTEM_CAS})});
    auto* helper = transport->getSslImpl();
    EXPECT_EQ(transport.connect(), ServiceStatus::SERVICE_CONNECT_FAILED);
    EXPECT_EQ(transport->getSslImpl(), helper);
    transport->stop();
    EXPECT_EQ(transport->getSslImpl(), helper);
}

TEST(LinkLlSession, SecondStartBeforeStopOnlyReportsAlreadyStarted)
{
    RecordingTransport transport({.port = closedPort()});
    EXPECT_EQ(transport.connect(), ServiceStatus::SERVICE_CONNECT_FAILED);
    // The failed first run still counts as started until stop, so start answers at once without
    // trying again.
    auto second = transport->start();
    ASSERT_EQ(second.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(second.get(), ServiceStatus::SERVICE_ALREADY_STARTED);
    // No status is reported, because neither attempt reached a connection.
    EXPECT_TRUE(transport.reportedStatuses().empty());

    transport->stop();
    // After stop, a new start tries again and fails on the closed port instead of reporting
    // already started.
    EXPECT_EQ(transport.connect(), ServiceStatus::SERVICE_CONNECT_FAILED);
}

TEST(LinkLlSession, SendAndStopWithoutARunAreHarmless)
{
    RecordingTransport transport({.port = "1994"});
    // With no run, send refuses the message, and repeated stops must not fail.
    EXPECT_FALSE(transport->send("nothing to send it on"));
    transport->stop();
    transport->stop();
}

} // namespace
