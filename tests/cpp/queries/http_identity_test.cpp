#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <future>
#include <stop_token>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/error.hpp>

#include "simulated_session.hpp"
#include "json_common/protocol/base64.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/http_get.hpp"
#include "ostrel_link_json/ostrellink.hpp"
#include "support/closed_port.hpp"
#include "support/ends_within.hpp"
#include "support/process_memory.hpp"
#include "support/silent_listener.hpp"
#include "support/silent_name_server.hpp"
#include "support/thread_count.hpp"

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using ::PrintTo;

// What a hostile peer answers to one request: `head`, then `unit` over and
// over as fast as the client takes it, until `unitBytes` of it went out or
// `sendFor` passed; then silence, with the connection open, until `closeAfter`
// from the request on.
struct PeerScript {
    std::string head;
    std::string unit;
    std::size_t unitBytes;
    std::chrono::milliseconds sendFor;
    std::chrono::milliseconds closeAfter;
};

// A peer on 127.0.0.1 that plays its script to the first connection. It ends
// the script early when the client closes the connection or the peer goes.
class HostilePeer {
public:
    // On 127.0.0.1, or on ::1 for AF_INET6.
    explicit HostilePeer(PeerScript script, int family = AF_INET)
        : script(std::move(script)), listener(socket(family, SOCK_STREAM, 0)),
          port(family == AF_INET6 ? bindToFreeIpv6LoopbackPort(listener) : bindToFreeLoopbackPort(listener))
    {
        listen(listener, 4);
        server = std::thread([this] { serve(); });
    }
    ~HostilePeer()
    {
        stopping = true;
        if (server.joinable()) {
            server.join();
        }
        close(listener);
    }
    HostilePeer(const HostilePeer&) = delete;
    HostilePeer& operator=(const HostilePeer&) = delete;

    const std::string& portText() const { return port; }
    // The request as the peer read it, up to its empty line; empty when none came.
    std::string request()
    {
        stopping = true;
        if (server.joinable()) {
            server.join();
        }
        return received;
    }

private:
    // Polls in short steps, so that a peer that goes ends at once.
    bool ready(int fd, short events, Clock::time_point until) const
    {
        while (!stopping && Clock::now() < until) {
            pollfd waiting{fd, events, 0};
            if (poll(&waiting, 1, 10) == 1) {
                return true;
            }
        }
        return false;
    }

    void serve()
    {
        if (!ready(listener, POLLIN, Clock::now() + 30s)) {
            return;
        }
        const int connection = accept(listener, nullptr, nullptr);
        if (connection < 0) {
            return;
        }
        fcntl(connection, F_SETFL, O_NONBLOCK);
        play(connection);
        close(connection);
    }

    void play(int connection)
    {
        const auto started = Clock::now();
        std::string request;
        char piece[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            if (!ready(connection, POLLIN, started + 10s)) {
                return;
            }
            const ssize_t n = recv(connection, piece, sizeof(piece), 0);
            if (n <= 0) {
                return;
            }
            request.append(piece, static_cast<std::size_t>(n));
        }
        received = request;
        if (!sendAll(connection, script.head, started + script.closeAfter)) {
            return;
        }
        std::string block;
        while (!script.unit.empty() && block.size() < (64u << 10)) {
            block += script.unit;
        }
        const auto sendUntil = started + script.sendFor;
        for (std::size_t sent = 0; !block.empty() && sent < script.unitBytes && Clock::now() < sendUntil;
             sent += block.size()) {
            if (!sendAll(connection, block, sendUntil)) {
                break;
            }
        }
        // Silent until the end of the script, or until the client goes.
        while (ready(connection, POLLIN, started + script.closeAfter)) {
            if (recv(connection, piece, sizeof(piece), 0) <= 0) {
                return;
            }
        }
    }

    bool sendAll(int connection, std::string_view bytes, Clock::time_point until) const
    {
        while (!bytes.empty()) {
            if (!ready(connection, POLLOUT, until)) {
                return false;
            }
            const ssize_t n = send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN) {
                    continue;
                }
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    PeerScript script;
    int listener;
    std::string port;
    std::atomic<bool> stopping{false};
    // Server thread only, until it is joined.
    std::string received;
    std::thread server;
};

// Answers with `head` and then stays silent until the client closes.
PeerScript answering(std::string head)
{
    return {std::move(head), "", 0, 0ms, 8s};
}

using HttpBody = std::expected<std::string, ErrorObject>;

const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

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
              "GET /id HTTP/1.1\r\nConnection: close\r\nHost: 127.0.0.1:" + simulator.portText() +
                  "\r\nUser-Agent: ostrel_link_lib\r\n\r\n");
}

struct HostFieldCase {
    const char* name;
    const char* host;
    std::uint16_t port;
    const char* field;
};

class HttpHostField : public testing::TestWithParam<HostFieldCase> {};

TEST_P(HttpHostField, CarriesTheHostAndAPortOtherThanHttpsOwn)
{
    const auto& c = GetParam();
    EXPECT_EQ(httpHostField(c.host, c.port), c.field);
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpHostField,
                         testing::Values(HostFieldCase{"ipv4", "127.0.0.1", 42187, "127.0.0.1:42187"},
                                         HostFieldCase{"name", "localhost", 1994, "localhost:1994"},
                                         HostFieldCase{"name_on_port_80", "localhost", 80, "localhost"},
                                         HostFieldCase{"ipv6", "::1", 42187, "[::1]:42187"},
                                         HostFieldCase{"ipv6_on_port_80", "::1", 80, "[::1]"},
                                         HostFieldCase{"full_ipv6", "fe80:0:0:0:0:0:0:1", 8080,
                                                       "[fe80:0:0:0:0:0:0:1]:8080"},
                                         // The zone's "%" as "%25" (RFC 6874).
                                         HostFieldCase{"ipv6_with_zone", "fe80::1%1", 42187, "[fe80::1%251]:42187"}),
                         CaseName());

struct HostHeaderCase {
    const char* name;
    const char* host;
    int family;
    // The Host value up to the port.
    const char* hostPart;
};

class HttpIdentityHostHeader : public testing::TestWithParam<HostHeaderCase> {};

TEST_P(HttpIdentityHostHeader, NamesTheHostAndThePortItReached)
{
    const auto& c = GetParam();
    HostilePeer peer(answering("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"), c.family);

    const auto body = runHttpGet("/id", c.host, peer.portText(), 5000);

    EXPECT_EQ(body, HttpBody("{}"));
    EXPECT_EQ(peer.request(), std::string("GET /id HTTP/1.1\r\nConnection: close\r\nHost: ") + c.hostPart +
                                  peer.portText() + "\r\nUser-Agent: ostrel_link_lib\r\n\r\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpIdentityHostHeader,
                         testing::Values(HostHeaderCase{"ipv4", "127.0.0.1", AF_INET, "127.0.0.1:"},
                                         HostHeaderCase{"ipv6", "::1", AF_INET6, "[::1]:"}),
                         CaseName());

struct InterimCase {
    const char* name;
    std::string interim;
};

class HttpIdentityInterim : public testing::TestWithParam<InterimCase> {};

// A client skips interim answers (RFC 9110, 15.2), whatever their fields.
TEST_P(HttpIdentityInterim, AreSkippedForTheFinalAnswer)
{
    HostilePeer peer(answering(GetParam().interim + "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n{\"a\":1}"));

    const auto body = runHttpGet("/id", "127.0.0.1", peer.portText(), 5000);

    EXPECT_EQ(body, HttpBody("{\"a\":1}"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpIdentityInterim,
    testing::Values(InterimCase{"continue", "HTTP/1.1 100 Continue\r\n\r\n"},
                    InterimCase{"several", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
                                           "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"},
                    InterimCase{"without_reason", "HTTP/1.1 100 \r\n\r\n"},
                    InterimCase{"unknown_interim_code", "HTTP/1.1 199 Whatever\r\nX-Field: 1\r\n\r\n"}),
    CaseName());

// Interim answers hold the query no longer than one header may: together they
// count against the header limit, with or without a time-out.
TEST(HttpIdentity, AnEndlessRunOfInterimAnswersFailsTheRead)
{
    for (const std::int64_t timeoutMs : {0, 2000}) {
        HostilePeer peer({"", "HTTP/1.1 100 Continue\r\n\r\n", std::size_t{64} << 20, 10s, 10s});

        const auto body = endsWithin(30s, "an endless run of interim answers",
                                     [&] { return runHttpGet("/id", "127.0.0.1", peer.portText(), timeoutMs); });

        ASSERT_FALSE(body.has_value()) << timeoutMs;
        const auto headerLimit = boost::beast::http::make_error_code(boost::beast::http::error::header_limit);
        EXPECT_EQ(body.error(),
                  ErrorFactory::makeError<ErrorCodeEnum::FAILED_TO_READ_FROM_SOCKET>(headerLimit.message()))
            << timeoutMs;
    }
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
    EXPECT_EQ(info.error(),
              ErrorFactory::makeError<ErrorCodeEnum::FAILED_TO_READ_FROM_SOCKET>("timed out after 300 ms"));
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 3s);
}

// A negative time-out ends the query at once, and its text says the time-out it applied.
TEST(HttpIdentity, ANegativeTimeOutSaysItTimedOutAfterNoTime)
{
    SilentListener listener;
    const auto body = endsWithin(10s, "the query", [&] { return runHttpGet("/id", "127.0.0.1", listener.portText(), -1000); });

    ASSERT_FALSE(body.has_value());
    const std::string text = body.error().getMessageFormatted();
    EXPECT_TRUE(body.error().code == ErrorCodeEnum::OPERATION_TIMED_OUT || text.ends_with(": timed out after 0 ms"))
        << text;
}

struct StopCase {
    const char* name;
    // Whether the stop comes before the query begins, or while it waits for the answer.
    bool beforeTheQuery;
};

class HttpIdentityStop : public testing::TestWithParam<StopCase> {};

// Without a time-out only the stop ends a query that the peer never answers.
TEST_P(HttpIdentityStop, EndsTheQueryAtOnce)
{
    SilentListener listener;
    std::stop_source stop;
    if (GetParam().beforeTheQuery) {
        stop.request_stop();
    }
    auto query = std::async(std::launch::async,
                            [&] { return runHttpGet("/id", "127.0.0.1", listener.portText(), 0, stop.get_token()); });
    if (!GetParam().beforeTheQuery) {
        ASSERT_TRUE(listener.accept(5s));
        stop.request_stop();
    }
    const auto stopped = Clock::now();
    const auto body = endsWithin(10s, GetParam().name, [&] { return query.get(); });

    EXPECT_LT(Clock::now() - stopped, 2s);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error(), ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>());
    if (GetParam().beforeTheQuery) {
        EXPECT_FALSE(listener.accept(100ms));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpIdentityStop,
                         testing::Values(StopCase{"before_the_query", true}, StopCase{"while_it_waits", false}),
                         CaseName());

struct ConnectionEndCase {
    const char* name;
    // Called on the connection while its query waits.
    void (*end)(OstrelLink&);
    ErrorObject error;
};

class HttpIdentityOfTheConnection : public testing::TestWithParam<ConnectionEndCase> {};

// A cancellation or a disconnect of the connection ends the identity queries
// that run then, as it ends the connection's calls, and leaves none for the
// next query.
TEST_P(HttpIdentityOfTheConnection, EndsAsTheConnectionsCallsEnd)
{
    SilentListener listener;
    OstrelLink link("127.0.0.1", listener.portText(), 0, "", "");
    auto query = std::async(std::launch::async, [&] { return link.id(0); });
    ASSERT_TRUE(listener.accept(5s));

    GetParam().end(link);
    const auto info = endsWithin(10s, "the ended query", [&] { return query.get(); });

    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error(), GetParam().error);
    const auto next = endsWithin(10s, "the next query", [&] { return link.id(200); });
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error(),
              ErrorFactory::makeError<ErrorCodeEnum::FAILED_TO_READ_FROM_SOCKET>("timed out after 200 ms"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpIdentityOfTheConnection,
    testing::Values(ConnectionEndCase{"cancel", [](OstrelLink& l) { l.cancelPendingOperations(); },
                                      ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>()},
                    ConnectionEndCase{"disconnect", [](OstrelLink& l) { l.disconnect(); },
                                      ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>()}),
    CaseName());

struct NulTextCase {
    const char* name;
    std::string host;
    // Appended to the port of the listener.
    std::string portTail;
    const char* reported;
};

class HttpIdentityNul : public testing::TestWithParam<NulTextCase> {};

// The resolver takes a text only up to its NUL, and the Host header would carry
// all of it: nothing is resolved or sent.
TEST_P(HttpIdentityNul, IsRefusedBeforeAnythingIsResolvedOrSent)
{
    const auto& c = GetParam();
    SilentListener listener;
    const auto info = LinkJsonSession::id(c.host, listener.portText() + c.portTail, 2000);

    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error(), ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_DNS_ERROR>(c.reported));
    EXPECT_FALSE(listener.accept(200ms));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpIdentityNul,
    testing::Values(
        NulTextCase{"host", std::string("127.0.0.1\0evil", 14), "", "the host name holds a NUL character"},
        NulTextCase{"host_ending_in_nul", std::string("127.0.0.1\0", 10), "", "the host name holds a NUL character"},
        NulTextCase{"port", "127.0.0.1", std::string("\0" "1", 2), "the port holds a NUL character"}),
    CaseName());

// The system's resolver keeps to its own limits, here 2 s for one try: a name
// it takes longer to resolve than the time-out ends the query at the time-out,
// and the resolution left behind ends on its own. In a process of its own, whose
// resolver asks a name server that never answers.
TEST(HttpIdentity, ANameResolutionThatOutlastsTheTimeOutEndsTheQueryThen)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a resolv.conf of its own takes root";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (const auto why = useSilentNameServer(2); !why.empty()) {
                std::fprintf(stderr, "%s\n", why.c_str());
                std::_Exit(2);
            }
            const std::size_t threads = threadCount();
            const auto started = Clock::now();
            const auto body = runHttpGet("/id", "workstation.test", "1994", 300);
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
            const bool ended = threadsEndWithin(threads, 10s);
            std::fprintf(stderr, "%s after %lld ms, %s\n",
                         body ? "a body" : body.error().getMessageFormatted().c_str(),
                         static_cast<long long>(elapsed.count()), ended ? "resolution ended" : "resolution left");
            std::_Exit(!body && elapsed < 1500ms && ended ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^dns error: timed out after 300 ms after [0-9]+ ms, resolution ended\n$");
}

TEST(HttpIdentity, NothingListeningFailsToConnect)
{
    const auto info = LinkJsonSession::id("127.0.0.1", closedPort(), 2000);

    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error(), ErrorObject(ErrorCodeEnum::CONNECTION_FAILED, "failed to connect"));
}

struct HostileCase {
    const char* name;
    // The answer after chunkedHead, and what repeats after it.
    std::string start;
    std::string unit;
    std::size_t unitBytes;
    std::chrono::milliseconds sendFor;
};

// Answers that never end, within the HTTP limits or beyond them, a burst then
// silence or without a pause; each keeps the connection open well beyond the
// time-out of the query.
class HttpIdentityTimeOut : public testing::TestWithParam<HostileCase> {};

TEST_P(HttpIdentityTimeOut, EndsTheQueryWhateverThePeerSends)
{
    const auto& c = GetParam();
    constexpr auto timeout = 400ms;
    HostilePeer peer({chunkedHead + c.start, c.unit, c.unitBytes, c.sendFor, 8s});

    const auto started = Clock::now();
    const auto info = endsWithin(30s, c.name, [&] { return LinkJsonSession::id("127.0.0.1", peer.portText(), timeout.count()); });
    const auto elapsed = Clock::now() - started;

    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().code, ErrorCodeEnum::FAILED_TO_READ_FROM_SOCKET) << testing::PrintToString(info.error());
    EXPECT_LT(elapsed, timeout + 1500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
                                         << " ms";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpIdentityTimeOut,
    testing::Values(
        // Valid chunks of one byte each, 7 MB of body at most.
        HostileCase{"one_byte_chunks_then_silence", "", "1\r\na\r\n", 42'000'000, 2s},
        // Valid chunks of one byte with a long extension: little body for many bytes.
        HostileCase{"one_byte_chunks_with_extensions", "", "1;" + std::string(1000, 'x') + "\r\na\r\n",
                    std::size_t{1} << 40, 4s},
        HostileCase{"endless_chunk_extension", "1;", "x", std::size_t{64} << 20, 4s},
        HostileCase{"burst_of_an_endless_chunk_extension", "1;", "x", std::size_t{2} << 20, 4s},
        HostileCase{"endless_trailer_field", "0\r\nX-Trailer: ", "x", std::size_t{64} << 20, 4s},
        HostileCase{"endless_trailer_fields", "0\r\n", "X-Trailer: x\r\n", std::size_t{64} << 20, 4s}),
    CaseName());

// Without a time-out (the default) no peer makes the query hold more than the
// HTTP limits allow: the answer fails at once, whatever follows.
class HttpIdentityMemory : public testing::TestWithParam<HostileCase> {};

TEST_P(HttpIdentityMemory, StaysWithinTheHttpLimits)
{
    const auto& c = GetParam();
    // The peer closes once it sent its 64 MiB, so that a query it holds still ends.
    HostilePeer peer({chunkedHead + c.start, c.unit, c.unitBytes, c.sendFor, c.sendFor});
    resetPeakMemory();
    const std::size_t before = processMemory("VmRSS");

    const auto info = endsWithin(30s, c.name, [&] { return LinkJsonSession::id("127.0.0.1", peer.portText(), 0); });

    const std::size_t peak = processMemory("VmHWM");
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().code, ErrorCodeEnum::FAILED_TO_READ_FROM_SOCKET) << testing::PrintToString(info.error());
    // The 8 MiB body limit and the 8 KiB header limit, with room for what else the test program holds.
    EXPECT_LT(peak, before + (24 << 20)) << "peak " << (peak >> 20) << " MiB, before " << (before >> 20) << " MiB";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpIdentityMemory,
    testing::Values(HostileCase{"endless_chunk_extension", "1;", "x", std::size_t{64} << 20, 10s},
                    HostileCase{"endless_trailer_field", "0\r\nX-Trailer: ", "x", std::size_t{64} << 20, 10s},
                    HostileCase{"endless_trailer_fields", "0\r\n", "X-Trailer: x\r\n", std::size_t{64} << 20, 10s}),
    CaseName());
