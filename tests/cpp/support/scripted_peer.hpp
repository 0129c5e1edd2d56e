#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

// A WebSocket server on 127.0.0.1 that writes only what the test tells it to,
// byte by byte: a peer that can stop cooperating anywhere half way. It serves
// one connection; every wait is bounded. One thread at a time uses it, except
// that discardIncoming reads on a thread of its own.
class ScriptedPeer {
public:
    // A `receiveBuffer` in bytes (0: the system's) bounds what the connection
    // takes in unread, so that a peer that stops reading soon holds up writes.
    explicit ScriptedPeer(int receiveBuffer = 0);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    const std::string& portText() const { return port; }

    // Takes the connection; false when none came within `bound`.
    bool accept(std::chrono::milliseconds bound);
    // The upgrade request up to its blank line; empty when it did not come whole within `bound`.
    std::string readUpgradeRequest(std::chrono::milliseconds bound);
    // The 101 answer to an upgrade request, as a server writes it.
    static std::string upgradeAnswer(std::string_view request);
    // Takes the connection and answers its upgrade request with 101.
    bool upgrade(std::chrono::milliseconds bound);

    struct Frame {
        bool fin;
        int opcode;
        std::string payload;
    };
    // The client's next frame, unmasked; none when it did not come whole within `bound`.
    std::optional<Frame> readFrame(std::chrono::milliseconds bound);
    // The client's next whole text message. The pings before it are answered, as
    // a peer that still cooperates does; the other control frames are passed over.
    std::optional<std::string> readText(std::chrono::milliseconds bound);
    // Writes the pong that answers `ping`.
    void answer(const Frame& ping);

    // Waits until the bytes the client sent and the peer has not read stop
    // growing: its writes wait for the peer. False when that did not happen within `bound`.
    bool awaitStalledClient(std::chrono::milliseconds bound);

    void write(std::string_view bytes);
    // TCP half-closes: no more bytes to the client (FIN), or none taken from it.
    void shutdownSending();
    void shutdownReceiving();
    // Whether the client ends the connection (FIN or reset) within `bound`;
    // what it sends until then is read and dropped.
    bool seesEnd(std::chrono::milliseconds bound);
    // From now on reads and drops whatever the client sends, until the
    // connection ends or the peer goes.
    void discardIncoming();

private:
    // Adds what arrives within `bound` to `received`; false when nothing did.
    bool receive(std::chrono::steady_clock::time_point deadline);
    bool receiveAtLeast(std::size_t size, std::chrono::steady_clock::time_point deadline);

    int listener;
    int connection = -1;
    std::string port;
    std::string received;
    std::atomic<bool> ending{false};
    std::thread discarding;
};

// A frame as a server writes it, unmasked.
std::string serverFrame(int opcode, std::string_view payload, bool fin = true);
// Only its header, declaring `length` payload bytes in the shortest length form.
std::string serverFrameHeader(int opcode, std::uint64_t length, bool fin = true);
