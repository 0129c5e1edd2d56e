#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <netinet/tcp.h>

#include "link_ll_session.hpp"
#include "ping_ledger.hpp"

// The kernel's TCP_INFO as far as the kernel tells it: the C library's struct,
// which every kernel gives (with the segments selectively acknowledged,
// tcpi_sacked), and beyond it the counts of bytes acknowledged and received
// (Linux 4.1), of segments delivered, acknowledged or selectively acknowledged
// (4.18; a 4.15 kernel tells 192 bytes), of segments received out of order and
// the window the peer last offered (5.4; a 4.19 kernel tells 224 bytes).
struct KernelTcpInfo {
    tcp_info base;
    std::uint64_t pacingRate;
    std::uint64_t maxPacingRate;
    std::uint64_t bytesAcknowledged;
    std::uint64_t bytesReceived;
    std::uint32_t segmentsOut;
    std::uint32_t segmentsIn;
    std::uint32_t notSentBytes;
    std::uint32_t minRoundTrip;
    std::uint32_t dataSegmentsIn;
    std::uint32_t dataSegmentsOut;
    std::uint64_t deliveryRate;
    std::uint64_t busyTime;
    std::uint64_t receiveWindowLimited;
    std::uint64_t sendBufferLimited;
    std::uint32_t delivered;
    std::uint32_t deliveredCongestionMarked;
    std::uint64_t bytesSent;
    std::uint64_t bytesRetransmitted;
    std::uint32_t duplicateSacks;
    std::uint32_t reorderingSeen;
    std::uint32_t outOfOrderPackets;
    std::uint32_t peersWindow;
    // What the kernel told: one before 4.1 ends before the bytes, one before
    // 4.18 before the delivered segments, one before 5.4 before the packets
    // out of order and the window.
    bool tellsBytes;
    bool tellsDelivered;
    bool tellsWindow;
};

// How the kernel is asked about a socket: getsockopt's shape, so that a test
// can feed what a kernel of another size, or a sandbox, tells.
using SocketOptionRead = int (*)(int descriptor, int level, int name, void* value, socklen_t* size) noexcept;
int readSocketOption(int descriptor, int level, int name, void* value, socklen_t* size) noexcept;

// The kernel's TCP_INFO of the socket `descriptor`, or none where it cannot be
// read (a sandbox that refuses it) or ends before the C library's struct.
std::optional<KernelTcpInfo> kernelTcpInfo(int descriptor, SocketOptionRead read = readSocketOption) noexcept;

// What a transport shows any thread of how its messages reach the workstation
// (LineReading): where each message it wrote ends among the bytes written,
// noted by its I/O thread; the pings sent behind them and the workstation's
// answers (PingLedger); and what the kernel's TCP tells at each look of the
// library's own TCP peer. A look reads the kernel through a duplicate of the
// connection's socket, so that it never touches a descriptor that the I/O
// thread may close meanwhile. It reads what each kernel tells: the segments
// its peer takes out of order, while TCP recovers one lost before them, from
// the count of segments delivered (4.18) or else from those selectively
// acknowledged (every kernel); the data that comes beyond a hole from the count
// of packets received out of order (5.4) or else from the socket's receive
// memory (SO_MEMINFO, 4.12) growing while no data comes in order. Where the
// kernel refuses TCP_INFO, only the bytes acknowledged in order tell that the
// peer takes anything.
//
// Thread safety: the I/O thread attaches, notes and detaches; any thread reads.
class LineMeter {
public:
    using Clock = std::chrono::steady_clock;

    // `read`: how the kernel is asked (getsockopt, unless a test feeds it).
    explicit LineMeter(SocketOptionRead read = readSocketOption) : readOption(read) {}
    // Detaches.
    ~LineMeter();
    LineMeter(const LineMeter&) = delete;
    LineMeter& operator=(const LineMeter&) = delete;

    // The connection of `socket` from now on, whose transport counts the bytes
    // it writes in `written` (which lives until detach), `read` bytes read so
    // far; the workstation's acceptance of the connection has told that it
    // read what was written. A ping is taken to reach the workstation no later
    // than a line of `slowestLine` bytes a second carries it. Without a
    // duplicate of the socket (for want of descriptors) looks tell nothing.
    void attach(int socket, const std::atomic<std::uint64_t>& written, std::uint64_t read,
                std::uint64_t slowestLine);
    // The connection has ended: looks tell nothing from now on.
    void detach();
    // The message of `ticket` has been written whole, `written` bytes all told.
    void messageWritten(SendTicket ticket, std::uint64_t written);
    // Where the reader is among the workstation's messages: between two, inside
    // one, or at the end of one that it has still to hand on (a reply is read
    // for its request then), which is an answer come, not silence.
    enum class MessageProgress : std::uint8_t { between, inside, toHandOn };
    // `read` bytes read all told, the reader then at `progress`;
    // `messageBytes`: the read brought bytes of a message.
    void bytesRead(std::uint64_t read, MessageProgress progress, bool messageBytes);
    // The message read last has been handed on.
    void messageHandedOn() { messageProgress.store(MessageProgress::between, std::memory_order_relaxed); }

    // The transport holds its reader (true) or reads again (false). While it
    // is held, what waits unread is the library's own doing and tells nothing
    // of a message arriving.
    void readerHeld(bool held) { readerHeldNow.store(held, std::memory_order_relaxed); }

    // A ping is about to be sent behind what has been written, `written` bytes
    // all told: its payload. Clears the want of one.
    std::string pingAsked(std::uint64_t written, bool keepAlive);
    // The ping asked for last has been handed to the socket, `written` bytes all told.
    void pingWritten(std::uint64_t written);
    // The workstation answered a ping with `payload`.
    void pongRead(std::string_view payload);
    // Whether a ping is wanted: by a look at a message without one behind it,
    // or by wantPing.
    bool pingIsWanted() const { return wanted.load(std::memory_order_acquire); }
    // A ping is wanted behind what the I/O thread has written so far.
    void wantPing() { wanted.store(true, std::memory_order_release); }
    // Whether a message has been written whole since the last ping was asked
    // for, and every ping asked for has been answered: the workstation can
    // tell what it has read of it. I/O thread only.
    bool pingToFollowMessages() const;
    // Bytes that the workstation is known to have read.
    std::uint64_t provenBytes() const;

    // What the line shows now of the message of `ticket`. `newlyWanted` is set
    // when the look wants a ping behind the message and none was wanted before:
    // the caller then has the I/O thread send one.
    std::optional<LineReading> read(SendTicket ticket, bool& newlyWanted);

private:
    // The ends of the messages written last, by ticket; a message older than
    // these is judged by a later one, which the workstation reads after it.
    static constexpr std::size_t rememberedMessages = 256;
    struct WrittenMessage {
        std::atomic<SendTicket> ticket{0};
        // Its place among the messages written whole, counted from 1.
        std::atomic<std::uint64_t> order{0};
    };
    std::array<WrittenMessage, rememberedMessages> written;
    // I/O thread only.
    std::uint64_t messagesWritten = 0;
    std::uint64_t lastMessageEnd = 0;
    std::atomic<std::uint64_t> readTotal{0};
    std::atomic<MessageProgress> messageProgress{MessageProgress::between};
    // Written by the I/O thread; read by any.
    std::atomic<bool> readerHeldNow{false};
    // When a read last brought bytes of a message, as the clock's count; 0 for none.
    std::atomic<Clock::rep> messageBytesAt{0};
    // A look or the I/O thread wants a ping sent.
    std::atomic<bool> wanted{false};

    const SocketOptionRead readOption;
    mutable std::mutex mutex;
    // A duplicate of the connection's socket, or -1; guarded by mutex.
    int descriptor = -1;
    // Whether the kernel tells its TCP_INFO; guarded by mutex.
    bool tcpInfo = false;
    // The transport's count of bytes written, while attached; guarded by mutex.
    const std::atomic<std::uint64_t>* writtenTotal = nullptr;
    // Guarded by mutex.
    std::uint64_t slowestLine = 1;
    // The kernel's counts of bytes acknowledged and received, as the
    // transport counts its bytes written and read; guarded by mutex.
    std::int64_t acknowledgedOffset = 0;
    std::int64_t receivedOffset = 0;
    // Guarded by mutex.
    PingLedger pings;
    // Where the kernel counts no segments delivered: the segments selectively
    // acknowledged at the last look, and each one more that a look found,
    // counted. Guarded by mutex.
    std::uint32_t sackedAtLastLook = 0;
    std::uint64_t sackedSeen = 0;
    // The kernel's count of packets received out of order at the last look
    // (where it tells), the socket's receive memory and the bytes received in
    // order then; the look that last found data come out of order, and the
    // bytes received in order then: while these stay, the hole before that
    // data is open. Guarded by mutex.
    std::uint32_t outOfOrderPackets = 0;
    std::optional<std::uint32_t> receiveMemory;
    std::uint64_t receivedAtLastLook = 0;
    std::optional<Clock::time_point> outOfOrderSeenAt;
    std::uint64_t receivedAtOutOfOrder = 0;
};
