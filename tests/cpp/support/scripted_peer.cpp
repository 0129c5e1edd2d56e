/*
 * Runs the scripted WebSocket peer over plain POSIX sockets. The constructor binds a listener to a
 * free loopback port; accept or upgrade then takes the single client connection. Every read goes
 * through receive, which appends to the shared `received` buffer. Each public read computes one
 * deadline and shares it across all its steps (header, length, mask, payload), so the caller's
 * bound covers the whole read rather than each step. Bytes beyond what a read consumes stay in
 * `received` for the next call. Writes go out synchronously on the caller's thread;
 * discardIncoming hands reading to its own thread, which the destructor stops through `ending`.
 */
#include "support/scripted_peer.hpp"

#include <array>
#include <cstring>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "json_common/protocol/base64.hpp"
#include "support/loopback_port.hpp"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

ScriptedPeer::ScriptedPeer(int receiveBuffer) : listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    // Zero or negative keeps the system's buffer size.
    if (receiveBuffer > 0) {
        // Set before listening, so that the accepted connection has it from its first segment.
        setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    }
    port = bindToFreeLoopbackPort(listener);
    // A backlog of 4 is enough for the single connection the peer serves.
    listen(listener, 4);
}

ScriptedPeer::~ScriptedPeer()
{
    // Setting `ending` first lets the discarding thread, which polls in 20 ms steps, leave its
    // loop; joining before close keeps it from polling a closed descriptor.
    ending = true;
    if (discarding.joinable()) {
        discarding.join();
    }
    if (connection >= 0) {
        close(connection);
    }
    close(listener);
}

bool ScriptedPeer::accept(std::chrono::milliseconds bound)
{
    pollfd waiting{listener, POLLIN, 0};
    // A timeout gives 0 and an error gives -1; either counts as no connection.
    if (poll(&waiting, 1, static_cast<int>(bound.count())) != 1) {
        return false;
    }
    // Close-on-exec: a program the test starts holds only what the library leaks.
    connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    return connection >= 0;
}

bool ScriptedPeer::receive(Clock::time_point deadline)
{
    // Rounding up turns a remaining 0.4 ms into 1 ms instead of 0, which would make poll return at
    // once.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd waiting{connection, POLLIN, 0};
    if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) != 1) {
        return false;
    }
    std::array<char, 65536> chunk;
    const auto size = recv(connection, chunk.data(), chunk.size(), 0);
    // Zero means the client closed its side and negative an error; both count as nothing arrived.
    if (size <= 0) {
        return false;
    }
    received.append(chunk.data(), static_cast<std::size_t>(size));
    return true;
}

bool ScriptedPeer::receiveAtLeast(std::size_t size, Clock::time_point deadline)
{
    // One recv may bring only part of what is needed, so receive repeats against the same
    // deadline.
    while (received.size() < size) {
        if (!receive(deadline)) {
            return false;
        }
    }
    return true;
}

std::string ScriptedPeer::readUpgradeRequest(std::chrono::milliseconds bound)
{
    const auto deadline = Clock::now() + bound;
    std::size_t end;
    // The request ends at its first blank line; the whole buffer is searched again after each
    // chunk.
    while ((end = received.find("\r\n\r\n")) == std::string::npos) {
        if (!receive(deadline)) {
            return {};
        }
    }
    // The 4 covers the blank line itself; any frame bytes sent right after it stay buffered.
    std::string request = received.substr(0, end + 4);
    received.erase(0, end + 4);
    return request;
}

std::string ScriptedPeer::upgradeAnswer(std::string_view request)
{
    constexpr std::string_view field = "Sec-WebSocket-Key: ";
    const auto start = request.find(field) + field.size();
    const std::string key(request.substr(start, request.find("\r\n", start) - start));
    // The handshake appends this fixed GUID to the key, hashes with SHA-1 and sends the Base64 of
    // the 20-byte digest.
    const std::string keyed = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::array<std::uint8_t, 20> digest{};
    unsigned int digestSize = 0;
    EVP_Digest(keyed.data(), keyed.size(), digest.data(), &digestSize, EVP_sha1(), nullptr);
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           Base64::encode(std::span<const std::uint8_t>(digest.data(), digestSize)) + "\r\n\r\n";
}

bool ScriptedPeer::upgrade(std::chrono::milliseconds bound)
{
    if (!accept(bound)) {
        return false;
    }
    const std::string request = readUpgradeRequest(bound);
    if (request.empty()) {
        return false;
    }
    write(upgradeAnswer(request));
    return true;
}

std::optional<ScriptedPeer::Frame> ScriptedPeer::readFrame(std::chrono::milliseconds bound)
{
    const auto deadline = Clock::now() + bound;
    if (!receiveAtLeast(2, deadline)) {
        return std::nullopt;
    }
    const auto byte = [this](std::size_t i) { return static_cast<std::uint8_t>(received[i]); };
    // The low 7 bits of byte 1 give the length; 126 announces 2 extended length bytes and 127
    // announces 8. For example, 0x85 means a 5-byte payload, a mask at byte 2 and the payload at
    // byte 6.
    const std::size_t lengthBytes = (byte(1) & 0x7f) == 126 ? 2 : (byte(1) & 0x7f) == 127 ? 8 : 0;
    const std::size_t maskAt = 2 + lengthBytes;
    // Client frames carry a 4-byte mask after the length.
    if (!receiveAtLeast(maskAt + 4, deadline)) {
        return std::nullopt;
    }
    std::uint64_t length = byte(1) & 0x7f;
    if (lengthBytes > 0) {
        length = 0;
        for (std::size_t i = 0; i < lengthBytes; ++i) {
            // The extended length is big-endian.
            length = length << 8 | byte(2 + i);
        }
    }
    const std::size_t payloadAt = maskAt + 4;
    if (!receiveAtLeast(payloadAt + length, deadline)) {
        return std::nullopt;
    }
    // FIN is the top bit of byte 0 and the opcode its low nibble.
    Frame frame{(byte(0) & 0x80) != 0, byte(0) & 0x0f, received.substr(payloadAt, length)};
    for (std::size_t i = 0; i < frame.payload.size(); ++i) {
        // Payload byte i is XORed with mask byte i % 4.
        frame.payload[i] = static_cast<char>(frame.payload[i] ^ received[maskAt + i % 4]);
    }
    received.erase(0, payloadAt + length);
    return frame;
}

std::optional<std::string> ScriptedPeer::readText(std::chrono::milliseconds bound)
{
    const auto deadline = Clock::now() + bound;
    std::string text;
    for (;;) {
        // Each frame gets only what remains of the overall deadline.
        const auto frame = readFrame(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
        if (!frame) {
            return std::nullopt;
        }
        // Opcode 0x9 is a ping.
        if (frame->opcode == 0x9) {
            answer(*frame);
        }
        // Opcodes 0x8 to 0xF are control frames and are not part of the message; continuation
        // frames (0) append to it.
        if (frame->opcode >= 0x8) {
            continue;
        }
        text += frame->payload;
        if (frame->fin) {
            return text;
        }
    }
}

void ScriptedPeer::answer(const Frame& ping)
{
    // 0xA is a pong; it echoes the ping's payload unmasked, as server frames are.
    write(serverFrame(0xA, ping.payload));
}

bool ScriptedPeer::awaitStalledClient(std::chrono::milliseconds bound)
{
    const auto deadline = Clock::now() + bound;
    int unread = -1;
    // The client counts as stalled after five 20 ms samples in a row (about 100 ms) show the same
    // nonzero unread byte count; zero resets the count.
    for (int unchanged = 0; unchanged < 5;) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
        int now = 0;
        // SIOCINQ reports the bytes queued on the socket that are not yet read.
        ioctl(connection, SIOCINQ, &now);
        unchanged = now > 0 && now == unread ? unchanged + 1 : 0;
        unread = now;
    }
    return true;
}

void ScriptedPeer::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a send on a closed connection return an error instead of raising
        // SIGPIPE in the test process.
        const auto size = send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (size <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(size));
    }
}

void ScriptedPeer::shutdownSending()
{
    shutdown(connection, SHUT_WR);
}

void ScriptedPeer::shutdownReceiving()
{
    shutdown(connection, SHUT_RD);
}

bool ScriptedPeer::seesEnd(std::chrono::milliseconds bound)
{
    const auto deadline = Clock::now() + bound;
    // Buffered bytes not yet read are dropped, like everything read below.
    received.clear();
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd waiting{connection, POLLIN, 0};
        if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) != 1) {
            return false;
        }
        std::array<char, 65536> chunk;
        // Zero is the client's FIN and negative a reset; any data read before that is discarded
        // and the loop goes on.
        if (recv(connection, chunk.data(), chunk.size(), 0) <= 0) {
            return true;
        }
    }
}

void ScriptedPeer::discardIncoming()
{
    discarding = std::thread([this] {
        std::array<char, 65536> chunk;
        while (!ending) {
            pollfd waiting{connection, POLLIN, 0};
            // The 20 ms poll bounds how long the thread takes to notice `ending`.
            if (poll(&waiting, 1, 20) == 1 && recv(connection, chunk.data(), chunk.size(), 0) <= 0) {
                return;
            }
        }
    });
}

std::string serverFrameHeader(int opcode, std::uint64_t length, bool fin)
{
    std::string header{static_cast<char>((fin ? 0x80 : 0) | opcode)};
    // For example, length 200 takes 2 extended bytes, giving 126, 0x00, 0xC8; 70000 takes 127 plus
    // 8 bytes. The mask bit stays clear.
    const int lengthBytes = length < 126 ? 0 : length <= 0xffff ? 2 : 8;
    header.push_back(static_cast<char>(lengthBytes == 0 ? length : lengthBytes == 2 ? 126 : 127));
    // With no extended bytes the shift starts at -8, so nothing is appended.
    for (int shift = 8 * (lengthBytes - 1); shift >= 0; shift -= 8) {
        header.push_back(static_cast<char>((length >> shift) & 0xff));
    }
    return header;
}

std::string serverFrame(int opcode, std::string_view payload, bool fin)
{
    return serverFrameHeader(opcode, payload.size(), fin) + std::string(payload);
}
