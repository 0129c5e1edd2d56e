// A model test of the closing handshake as the peer's close frame meets the
// transport's own: seeded random arrangements of what the peer's close frame
// comes with (data messages, pings and pongs before it, in one write or two)
// and of when it comes (as stop begins, or just before), over plain TCP and
// TLS. The transport's I/O thread is held inside a message callback while the
// peer's bytes arrive and stop closes the queue, so that the read that follows
// takes them all at once as the transport's close frame leaves. Once both
// close frames have passed the handshake is over: stop returns at once. So it
// does where a frame that fails the connection comes in place of the peer's
// close frame.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "json_common/protocol/base64.hpp"
#include "recording_transport.hpp"
#include "support/ends_within.hpp"
#include "support/named_case.hpp"
#include "support/scripted_peer.hpp"
#include "support/workstation_simulator.hpp"

namespace {

// Table cases print by their names (support/named_case.hpp).
using ::PrintTo;

using Clock = std::chrono::steady_clock;

// Far longer than a test may take: a stop that waits for it has missed the peer's close.
constexpr LinkLlSessionTimings closingTimings{.keepAliveTick = 60s, .upgradeTimeout = 5s, .closeTimeout = 20s};
// What a stop that needs no time-out takes at most on a loaded machine.
constexpr auto atOnce = 5s;
// Long enough for the stopping thread to close the queue, which it does first.
constexpr auto stopBegins = 100ms;

// One arrangement of the peer's close, drawn from a seed.
struct Arrangement {
    bool tls = false;
    // The peer's frames before its close frame, and the close frame itself.
    std::string before;
    std::string close;
    // Whether the two go out in one write.
    bool oneWrite = true;
    // Whether stop begins before the peer's bytes go out.
    bool stopFirst = false;
    std::string description;
};

Arrangement arrange(std::uint64_t seed)
{
    std::mt19937_64 random(seed);
    Arrangement a;
    std::ostringstream told;
    a.tls = random() % 2 == 1;
    told << (a.tls ? "TLS" : "plain") << ", before the close:";
    const int frames = static_cast<int>(random() % 4);
    for (int i = 0; i < frames; ++i) {
        const std::string payload(random() % 40, static_cast<char>('a' + random() % 26));
        switch (random() % 4) {
        case 0: a.before += serverFrame(0x1, payload); told << " text"; break;
        case 1: a.before += serverFrame(0x2, payload); told << " binary"; break;
        case 2: a.before += serverFrame(0x9, payload.substr(0, 10)); told << " ping"; break;
        default: a.before += serverFrame(0xa, payload.substr(0, 10)); told << " pong"; break;
        }
    }
    switch (random() % 3) {
    case 0: a.close = serverFrame(0x8, ""); told << "; close without a code"; break;
    case 1: a.close = serverFrame(0x8, std::string("\x03\xe8", 2)); told << "; close 1000"; break;
    default: a.close = serverFrame(0x8, std::string("\x03\xe9", 2) + "bye"); told << "; close 1001 bye"; break;
    }
    a.oneWrite = random() % 2 == 0;
    a.stopFirst = random() % 2 == 0;
    told << (a.oneWrite ? ", in one write" : ", in two writes")
         << (a.stopFirst ? ", after stop began" : ", before stop began");
    a.description = told.str();
    return a;
}

// Where the I/O thread waits, inside the message callback, until the test lets it go on.
struct Gate {
    // Opens the gate as it goes, so that a case that fails half way never leaves the I/O thread held.
    struct OpensAtExit {
        Gate& gate;
        ~OpensAtExit() { gate.open(); }
    };

    // Called on the I/O thread; holds it the first time only.
    void hold()
    {
        if (!std::exchange(held, true)) {
            holdingPromise.set_value();
            opened.wait();
        }
    }

    void open()
    {
        std::call_once(opening, [this] { openPromise.set_value(); });
    }

    std::promise<void> holdingPromise;
    std::future<void> holding = holdingPromise.get_future();
    std::promise<void> openPromise;
    std::shared_future<void> opened = openPromise.get_future().share();
    std::once_flag opening;
    // I/O thread only.
    bool held = false;
};

// A simulator of each kind, and one arrangement played against a transport.
class ClosingHandshakeModel : public testing::Test {
protected:
    void run(const Arrangement& a)
    {
        WorkstationSimulator& simulator = a.tls ? tlsSimulator : plainSimulator;
        const auto gate = std::make_shared<Gate>();
        RecordingTransport transport({.port = simulator.portText(),
                                      .flags = a.tls ? flagBits({Flags::USE_SSL, Flags::SKIP_SSL_CERT_VALIDATION}) : 0,
                                      .timings = closingTimings});
        transport.setTextCallback([&transport, gate](std::string&& message) {
            if (message == "hold") {
                gate->hold();
            }
            transport.recordText(std::move(message));
        });
        ASSERT_EQ(transport.connect(), ServiceStatus::SERVICE_RUNNING);
        std::future<void> stopping;
        // However the case ends, the I/O thread goes on before stop is waited for.
        const Gate::OpensAtExit opens{*gate};
        simulator.call("send", {{"text", "hold"}});
        ASSERT_EQ(gate->holding.wait_for(atOnce), std::future_status::ready)
            << "the message that holds the I/O thread did not come";

        const auto beginStop = [&] {
            stopping = std::async(std::launch::async, [&] { transport->stop(); });
            std::this_thread::sleep_for(stopBegins);
        };
        if (a.stopFirst) {
            beginStop();
        }
        if (a.oneWrite) {
            simulator.call("send_raw", {{"data", Base64::encode(a.before + a.close)}});
        } else {
            simulator.call("send_raw", {{"data", Base64::encode(a.before)}});
            simulator.call("send_raw", {{"data", Base64::encode(a.close)}});
        }
        if (!a.stopFirst) {
            beginStop();
        }
        const auto releasedAt = Clock::now();
        gate->open();

        endsWithin(closingTimings.closeTimeout + 20s, "stop", [&] { stopping.get(); });
        const auto took = Clock::now() - releasedAt;
        EXPECT_LT(took, atOnce) << "stop took "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_EQ(transport.reportedStatuses(),
                  (std::vector{ConnectionStatus::CONNECTED, ConnectionStatus::DISCONNECTED}));
    }

    WorkstationSimulator plainSimulator;
    WorkstationSimulator tlsSimulator{{.tls = true}};
};

class ClosingHandshake : public ClosingHandshakeModel, public testing::WithParamInterface<std::uint64_t> {
protected:
    static constexpr std::uint64_t seedsPerBlock = 12;

    void runSeed(std::uint64_t seed)
    {
        const Arrangement a = arrange(seed);
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + a.description);
        run(a);
    }
};

TEST_P(ClosingHandshake, EndsAtOnceWhateverComesWithThePeersClose)
{
    const std::uint64_t first = GetParam() * seedsPerBlock;
    for (std::uint64_t seed = first; seed < first + seedsPerBlock && !HasFatalFailure(); ++seed) {
        runSeed(seed);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ClosingHandshake, testing::Range<std::uint64_t>(0, 3),
                         [](const auto& info) { return "Block" + std::to_string(info.param); });

// What the peer sends instead of a close frame that ends the handshake: a frame
// that fails the connection, which the read takes with no control callback.
struct FailingCase {
    const char* name;
    std::string frames;
    bool tls;
};

const FailingCase failingCases[] = {
    {"CloseWithAOneBytePayload", serverFrame(0x8, std::string("\x03", 1)), false},
    {"CloseWithTheReservedCode1005", serverFrame(0x8, std::string("\x03\xed", 2)), true},
    {"CloseWithAReasonNotUtf8", serverFrame(0x8, std::string("\x03\xe8\xff\xfe", 4)), false},
    {"PingThenAReservedOpcode", serverFrame(0x9, "p") + serverFrame(0x3, "x"), true},
    {"PongThenTextNotUtf8", serverFrame(0xa, "p") + serverFrame(0x1, "\xff\xfe"), false},
    {"PingThenACloseWithAOneBytePayload", serverFrame(0x9, "p") + serverFrame(0x8, std::string("\x03", 1)), true},
};

class FailingFrameAsTheCloseBegins : public ClosingHandshakeModel, public testing::WithParamInterface<FailingCase> {};

TEST_P(FailingFrameAsTheCloseBegins, EndsTheDisconnectAtOnce)
{
    for (const bool stopFirst : {true, false}) {
        Arrangement a;
        a.tls = GetParam().tls;
        a.before = serverFrame(0x1, "before");
        a.close = GetParam().frames;
        a.stopFirst = stopFirst;
        SCOPED_TRACE(stopFirst ? "after stop began" : "before stop began");
        run(a);
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, FailingFrameAsTheCloseBegins, testing::ValuesIn(failingCases), CaseName());

} // namespace
