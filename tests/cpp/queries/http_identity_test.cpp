#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "simulated_session.hpp"
#include "json_common/protocol/base64.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "support/closed_port.hpp"
#include "support/ends_within.hpp"
#include "support/process_memory.hpp"
#include "support/silent_listener.hpp"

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
    explicit HostilePeer(PeerScript script)
        : script(std::move(script)), listener(socket(AF_INET, SOCK_STREAM, 0)),
          port(bindToFreeLoopbackPort(listener))
    {
        listen(listener, 4);
        server = std::thread([this] { serve(); });
    }
    ~HostilePeer()
    {
        stopping = true;
        server.join();
        close(listener);
    }
    HostilePeer(const HostilePeer&) = delete;
    HostilePeer& operator=(const HostilePeer&) = delete;

    const std::string& portText() const { return port; }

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
        if (!sendAll(connection, script.head, started + script.closeAfter)) {
            return;
        }
        std::string block;
        while (block.size() < (64u << 10)) {
            block += script.unit;
        }
        const auto sendUntil = started + script.sendFor;
        for (std::size_t sent = 0; sent < script.unitBytes && Clock::now() < sendUntil; sent += block.size()) {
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
    std::thread server;
};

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
