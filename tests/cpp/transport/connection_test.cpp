/*
 * Tests how a transport's connection attempt ends, mostly through RecordingTransport against a
 * WorkstationSimulator configured per case. It covers which ServiceStatus each upgrade answer
 * yields and which connection statuses are reported, refused and hanging connects, resolver
 * failures for texts holding a NUL and for a slow name server, and credentials too long to send.
 * It also checks that an exception thrown by the attempt reaches its future and that stop during
 * the upgrade abandons it. UpgradeRequest reads back, through the simulator's "handshakes" call,
 * the exact header fields the client sent.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "recording_transport.hpp"
#include "ostrel_link_json/link_ll_session_impl.hpp"
#include "support/named_case.hpp"
#include "support/silent_listener.hpp"
#include "support/silent_name_server.hpp"
#include "support/thread_count.hpp"
#include "support/workstation_simulator.hpp"

namespace json = boost::json;

namespace {

// Table cases print by their names (support/named_case.hpp).
using ::PrintTo;

// Owns a raw IPv4 TCP descriptor, closed on destruction; copying is deleted so it is closed only
// once. fd is -1 when socket() failed.
class Socket {
public:
    Socket() : fd(socket(AF_INET, SOCK_STREAM, 0)) {}
    ~Socket() { close(fd); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd;
};

// Port 0 makes bind pick a free port, which localPort then reads back.
sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

std::uint16_t localPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    // The result is not checked; on failure the zero-initialised address yields port 0.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// The upgrade request the simulator recorded, header names lower-cased.
struct RecordedUpgrade {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;

    // Returns every value of the field, in order, so a duplicated field shows as more than one
    // entry; name must already be lower case to match.
    std::vector<std::string> values(std::string_view name) const
    {
        std::vector<std::string> found;
        for (const auto& [key, value] : headers) {
            if (key == name) {
                found.push_back(value);
            }
        }
        return found;
    }
};

RecordedUpgrade lastUpgrade(WorkstationSimulator& simulator)
{
    // Asks the simulator for its handshake records and reads the last one; json at() throws if a
    // key is missing.
    const auto reply = simulator.call("handshakes", {{"count", 1}});
    const auto& record = reply.at("handshakes").as_array().back().as_object();
    RecordedUpgrade upgrade{std::string(record.at("path").as_string()), {}};
    for (const auto& header : record.at("headers").as_array()) {
        std::string name(header.as_array().at(0).as_string());
        // Names are lower-cased here because HTTP field names are case-insensitive, so the lookups
        // below need no particular spelling.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        upgrade.headers.emplace_back(name, std::string(header.as_array().at(1).as_string()));
    }
    return upgrade;
}

struct OutcomeCase {
    const char* name;
    json::object simulatorSettings;
    // Bits built with flagBits, passed to the transport unchanged.
    int flags;
    const char* user;
    const char* password;
    ServiceStatus expected;
};

class ConnectionOutcome : public testing::TestWithParam<OutcomeCase> {};

TEST_P(ConnectionOutcome, MatchesTheUpgradeAnswer)
{
    const auto& c = GetParam();
    WorkstationSimulator simulator;
    simulator.call("configure", c.simulatorSettings);
    auto timings = shortTimings();
    // A short upgrade time-out keeps the NeverAnswered case, which waits it out, fast.
    timings.upgradeTimeout = 300ms;
    RecordingTransport transport(
        {.port = simulator.portText(), .flags = c.flags, .user = c.user, .password = c.password, .timings = timings});

    const auto status = transport.connect();
    EXPECT_EQ(status, c.expected);
    // The status is readable, and reported, by the time the outcome is.
    const auto expectedConnection =
        c.expected == ServiceStatus::SERVICE_RUNNING ? ConnectionStatus::CONNECTED : ConnectionStatus::DISCONNECTED;
    // Read straight after connect returns, before stop, so the status is checked at the moment the
    // outcome arrives.
    EXPECT_EQ(transport->getConnectionStatus(), expectedConnection);
    if (status == ServiceStatus::SERVICE_RUNNING) {
        // Waits for the CONNECTED report before stop, so both reports are in place when the list
        // is compared.
        ASSERT_TRUE(transport.waitForStatuses(1));
    }
    transport->stop();
    // A failed attempt never reports; a run reports its start and its end.
    const auto expectedReports = c.expected == ServiceStatus::SERVICE_RUNNING
                                     ? std::vector{ConnectionStatus::CONNECTED, ConnectionStatus::DISCONNECTED}
                                     : std::vector<ConnectionStatus>{};
    EXPECT_EQ(transport.reportedStatuses(), expectedReports);
}

// The simulator is configured to demand these credentials; only RightCredentials sends the
// matching pair.
const json::object credentials{{"credentials", {{"user", "operator"}, {"password", "s3cr:et"}}}};

// A 401 maps to SERVICE_UNAUTHORIZED, while 403, 404, 500 and an unanswered upgrade all map to
// SERVICE_UPGRADE_FAILED. In VersionRequiredButNotSent, IGNORE_PROTOCOL_MISMATCH stops the client
// sending its version field, as the IgnoreProtocolMismatch header case shows, so a simulator that
// requires it yields SERVICE_PROTOCOL_MISMATCH.
INSTANTIATE_TEST_SUITE_P(
    Upgrade, ConnectionOutcome,
    testing::Values(
        OutcomeCase{"Accepted", {}, 0, "", "", ServiceStatus::SERVICE_RUNNING},
        OutcomeCase{"RightCredentials", credentials, 0, "operator", "s3cr:et", ServiceStatus::SERVICE_RUNNING},
        OutcomeCase{"WrongPassword", credentials, 0, "operator", "secret", ServiceStatus::SERVICE_UNAUTHORIZED},
        OutcomeCase{"MissingCredentials", credentials, 0, "", "", ServiceStatus::SERVICE_UNAUTHORIZED},
        OutcomeCase{"VersionRequiredAndSent", {{"require_version", true}}, 0, "", "", ServiceStatus::SERVICE_RUNNING},
        OutcomeCase{"VersionRequiredButNotSent", {{"require_version", true}},
                    flagBits({Flags::IGNORE_PROTOCOL_MISMATCH}), "", "", ServiceStatus::SERVICE_PROTOCOL_MISMATCH},
        OutcomeCase{"Forbidden", {{"upgrade_status", 403}}, 0, "", "", ServiceStatus::SERVICE_UPGRADE_FAILED},
        OutcomeCase{"NotFound", {{"upgrade_status", 404}}, 0, "", "", ServiceStatus::SERVICE_UPGRADE_FAILED},
        OutcomeCase{"ServerError", {{"upgrade_status", 500}}, 0, "", "", ServiceStatus::SERVICE_UPGRADE_FAILED},
        OutcomeCase{"UnauthorizedOnDemand", {{"upgrade_status", 401}}, 0, "", "",
                    ServiceStatus::SERVICE_UNAUTHORIZED},
        OutcomeCase{"NeverAnswered", {{"withhold_upgrade", true}}, 0, "", "", ServiceStatus::SERVICE_UPGRADE_FAILED},
        // The client offers neither, so the workstation may not choose one.
        OutcomeCase{"ExtensionNotOffered", {{"upgrade_headers", {{"Sec-WebSocket-Extensions", "permessage-deflate"}}}},
                    0, "", "", ServiceStatus::SERVICE_UPGRADE_FAILED},
        OutcomeCase{"SubprotocolNotOffered", {{"upgrade_headers", {{"Sec-WebSocket-Protocol", "chat"}}}}, 0, "", "",
                    ServiceStatus::SERVICE_UPGRADE_FAILED}),
    CaseName());

TEST(ConnectionOutcome, NothingListeningFailsToConnect)
{
    Socket probe;
    auto address = loopback(0);
    // Bound but never listening: the port stays reserved while probe lives, so no other socket
    // takes it, and a connect to it is refused.
    bind(probe.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    const auto port = localPort(probe.fd);

    RecordingTransport transport({.port = std::to_string(port)});
    EXPECT_EQ(transport.connect(), ServiceStatus::SERVICE_CONNECT_FAILED);
}

TEST(ConnectionOutcome, ConnectThatHangsEndsWithTheTimeout)
{
    // A listener with a full accept queue drops further connection requests,
    // so the next connect neither succeeds nor fails by itself.
    Socket listener;
    auto address = loopback(0);
    ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // A backlog of 0, then one queued connection, leaves the queue full before the transport
    // connects.
    ASSERT_EQ(listen(listener.fd, 0), 0);
    address.sin_port = htons(localPort(listener.fd));
    Socket queued;
    ASSERT_EQ(connect(queued.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    RecordingTransport transport({.port = std::to_string(ntohs(address.sin_port))});
    transport->timeout = 300ms;
    const auto started = std::chrono::steady_clock::now();
    // The 5 s argument only bounds the wait; the transport's own 300 ms timeout must end the
    // attempt.
    EXPECT_EQ(transport.connect(5s), ServiceStatus::SERVICE_CONNECT_FAILED);
    // At least 250 ms shows the failure came from the timeout rather than an immediate refusal,
    // with 50 ms of slack for the clock.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
}

TEST(ConnectionOutcome, UnknownServiceFailsToResolve)
{
    // A port text that is not a number is looked up as a service name, and an unknown one fails
    // resolution.
    RecordingTransport transport({.port = "no-such-service-of-ostrel"});
    EXPECT_EQ(transport.connect(), ServiceStatus::SERVICE_RESOLVE_FAILED);
}

struct NulTextCase {
    const char* name;
    std::string hostname;
    // Appended to the port of the listener.
    std::string portTail;
};

class TextHoldingNul : public testing::TestWithParam<NulTextCase> {};

// The resolver takes a text only up to its NUL: nothing is resolved or sent.
TEST_P(TextHoldingNul, FailsToResolveAndConnectsNowhere)
{
    SilentListener listener;
    // The tail "\0" "1" is two characters, a NUL then '1'; written as one literal, "\01" would
    // instead be a single octal escape.
    RecordingTransport transport({.hostname = GetParam().hostname, .port = listener.portText() + GetParam().portTail});
    EXPECT_EQ(transport.connect(), ServiceStatus::SERVICE_RESOLVE_FAILED);
    // No connection reaches the listener within 200 ms, so the text was not cut short at its NUL
    // and used.
    EXPECT_FALSE(listener.accept(200ms));
}

// Explicit lengths keep the NUL and what follows it: 14 is the nine characters of the address, the
// NUL and the four after it.
INSTANTIATE_TEST_SUITE_P(Cases, TextHoldingNul,
                         testing::Values(NulTextCase{"host", std::string("127.0.0.1\0evil", 14), ""},
                                         NulTextCase{"host_ending_in_nul", std::string("127.0.0.1\0", 10), ""},
                                         NulTextCase{"port", "127.0.0.1", std::string("\0" "1", 2)}),
                         CaseName());

// The system's resolver keeps to its own limits, here 2 s for one try: a name
// it takes longer to resolve than the time-out fails the attempt at the
// time-out, and the resolution left behind ends on its own, after the transport
// has gone. In a process of its own, whose resolver asks a name server that
// never answers.
TEST(ConnectionOutcome, ANameResolutionThatOutlastsTheTimeOutFailsTheAttemptThen)
{
    if (::geteuid() != 0) {
        // Skipped rather than failed, since the child could not install its own resolver
        // configuration.
        GTEST_SKIP() << "a resolv.conf of its own takes root";
    }
    // The threadsafe style runs the child as a fresh execution of the test binary, so it starts
    // without threads left from earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child's exit code carries the verdict: 0 only for SERVICE_RESOLVE_FAILED within 1500 ms
    // with the resolver's thread gone within 10 s. The stderr line lets the regex show which part
    // failed.
    EXPECT_EXIT(
        {
            if (const auto why = useSilentNameServer(2); !why.empty()) {
                std::fprintf(stderr, "%s\n", why.c_str());
                // Code 2 marks a setup failure, apart from a wrong outcome's 1; _Exit skips
                // destructors and atexit handlers in the child.
                std::_Exit(2);
            }
            const std::size_t threads = threadCount();
            const auto started = std::chrono::steady_clock::now();
            ServiceStatus status{};
            {
                RecordingTransport transport({.hostname = "workstation.test", .port = "1994"});
                transport->timeout = 300ms;
                status = transport.connect();
            }
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            const bool ended = threadsEndWithin(threads, 10s);
            std::fprintf(stderr, "status %d after %lld ms, %s\n", static_cast<int>(status),
                         static_cast<long long>(elapsed.count()), ended ? "resolution ended" : "resolution left");
            std::_Exit(status == ServiceStatus::SERVICE_RESOLVE_FAILED && elapsed < 1500ms && ended ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^status 2 after [0-9]+ ms, resolution ended\n$");
}

struct LongCredentialsCase {
    const char* name;
    std::size_t userLength;
    std::size_t passwordLength;
};

class LongCredentials : public testing::TestWithParam<LongCredentialsCase> {};

// Credentials whose Authorization field is longer than a request's field may be
// (64 KiB) fail the upgrade before anything of it is sent.
TEST_P(LongCredentials, FailTheUpgrade)
{
    const auto& c = GetParam();
    WorkstationSimulator simulator;
    // Base64 turns n bytes into 4·⌈n/3⌉ characters. The user case's 60,001 bytes (user, colon,
    // empty password) become 80,004, and both's 50,001 become 66,668, each above 65,536.
    RecordingTransport transport({.port = simulator.portText(),
                                  .user = std::string(c.userLength, 'u'),
                                  .password = std::string(c.passwordLength, 'p')});

    EXPECT_EQ(transport.connect(), ServiceStatus::SERVICE_UPGRADE_FAILED);
    // No handshake recorded means no part of the request reached the simulator.
    EXPECT_EQ(simulator.call("handshakes").at("handshakes").as_array().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, LongCredentials,
                         testing::Values(LongCredentialsCase{"user", 60'000, 0},
                                         LongCredentialsCase{"password", 0, 100'000},
                                         LongCredentialsCase{"both", 25'000, 25'000}),
                         CaseName());

// An attempt whose sequence ends with an exception (memory, a thread that
// cannot be started) delivers that exception as its outcome, not a broken promise.
TEST(ConnectionOutcome, AnExceptionOfTheAttemptIsItsOutcome)
{
    // The override is a coroutine because of its co_return, so the throw happens inside the
    // attempt's own sequence rather than at the call.
    class FailingAttempt final : public LinkLlSession<LinkLlPlainStream> {
    public:
        FailingAttempt() : LinkLlSession("127.0.0.1", "1", 0, "", "") {}
        LinkLlAwaitable<void> connectAndRun(std::promise<ServiceStatus>&) override
        {
            throw std::runtime_error("no thread for the resolver");
            co_return;
        }
    };
    FailingAttempt transport;

    // wait_for must report ready: the exception fills the future rather than leaving it unset.
    auto outcome = transport.start();
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(
        try { outcome.get(); } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "no thread for the resolver");
            throw;
        },
        std::runtime_error);
}

TEST(ConnectionOutcome, StopDuringTheUpgradeAbandonsTheAttempt)
{
    WorkstationSimulator simulator;
    simulator.call("configure", {{"withhold_upgrade", true}});
    auto timings = shortTimings();
    // A 30 s upgrade timeout means only stop can end the attempt within the 5 s checked below.
    timings.upgradeTimeout = 30s;
    RecordingTransport transport({.port = simulator.portText(), .timings = timings});

    auto outcome = transport->start();
    simulator.call("handshakes", {{"count", 1}});
    const auto started = std::chrono::steady_clock::now();
    transport->stop();
    // stop must not wait out the withheld upgrade's 30 s timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    // Ready at once after stop, with broken_promise: the attempt's promise was destroyed without a
    // value or an exception being set.
    ASSERT_EQ(outcome.wait_for(0s), std::future_status::ready);
    try {
        outcome.get();
        ADD_FAILURE() << "the abandoned attempt reported an outcome";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
    EXPECT_TRUE(transport.reportedStatuses().empty());
}

struct HeaderCase {
    const char* name;
    const char* hostname;
    int flags;
    const char* user;
    const char* password;
    std::optional<std::string> versionHeader;
    std::optional<std::string> authorization;
    // The Host value up to the port: an IPv6 address in brackets.
    const char* hostField = "127.0.0.1";
    // The loopback address the workstation serves on.
    const char* servedOn = "127.0.0.1";
};

class UpgradeRequest : public testing::TestWithParam<HeaderCase> {};

TEST_P(UpgradeRequest, CarriesExactlyTheLibrarysFields)
{
    const auto& c = GetParam();
    // The simulator serves on servedOn, so the IPv6 cases listen on ::1.
    WorkstationSimulator simulator({.host = c.servedOn});
    RecordingTransport transport(
        {.hostname = c.hostname, .port = simulator.portText(), .flags = c.flags, .user = c.user, .password = c.password});
    ASSERT_EQ(transport.connect(), ServiceStatus::SERVICE_RUNNING);

    const auto upgrade = lastUpgrade(simulator);
    EXPECT_EQ(upgrade.path, "/default");
    // Exactly one Host field of hostField, a colon and the port; for "::1%1" that is "[::1%251]:"
    // followed by the port.
    EXPECT_EQ(upgrade.values("host"), std::vector<std::string>{std::string(c.hostField) + ":" + simulator.portText()});
    EXPECT_EQ(upgrade.values("user-agent"), std::vector<std::string>{"ostrel_link_lib"});
    EXPECT_EQ(upgrade.values("sec-websocket-version"), std::vector<std::string>{"13"});
    EXPECT_TRUE(upgrade.values("sec-websocket-protocol").empty());
    EXPECT_TRUE(upgrade.values("sec-websocket-extensions").empty());

    const auto version = upgrade.values("o-supported-protocol-version");
    // The version field is sent as "12" unless IGNORE_PROTOCOL_MISMATCH is set, in which case it
    // is absent.
    EXPECT_EQ(version, c.versionHeader ? std::vector{*c.versionHeader} : std::vector<std::string>{});
    // Compared without printing: the value carries a password.
    const auto authorization = upgrade.values("authorization");
    // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch prints only the count of fields, never
    // their values.
    EXPECT_TRUE(authorization == (c.authorization ? std::vector{*c.authorization} : std::vector<std::string>{}))
        << authorization.size() << " Authorization fields";
}

// The Credentials case's expected Authorization value is compared as given, unprinted.
INSTANTIATE_TEST_SUITE_P(
    Fields, UpgradeRequest,
    testing::Values(HeaderCase{"Defaults", "127.0.0.1", 0, "", "", "12", std::nullopt},
                    HeaderCase{"IgnoreProtocolMismatch", "127.0.0.1", flagBits({Flags::IGNORE_PROTOCOL_MISMATCH}), "",
                               "", std::nullopt, std::nullopt},
                    HeaderCase{"Credentials", "127.0.0.1", 0, "operator", "s3cr:et", "12",
                               "Basic b3BlcmF0b3I6czNjcjpldA=="},
                    HeaderCase{"HostName", "localhost", 0, "", "", "12", std::nullopt, "localhost"},
                    HeaderCase{"Ipv6Address", "::1", 0, "", "", "12", std::nullopt, "[::1]", "::1"},
                    // The zone's "%" as "%25" (RFC 6874); zone 1 is the loopback interface.
                    HeaderCase{"Ipv6AddressWithZone", "::1%1", 0, "", "", "12", std::nullopt, "[::1%251]", "::1"}),
    CaseName());

} // namespace
