#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include <netinet/tcp.h>

#include "link_ll_session.hpp"

// The kernel's TCP_INFO beyond the C library's struct, which ends before its
// counts of bytes acknowledged and received (Linux 4.1) and the window the
// peer last offered (Linux 5.4).
struct KernelTcpInfo {
    tcp_info base;
    std::uint64_t pacingRate;
    std::uint64_t maxPacingRate;
    std::uint64_t bytesAcknowledged;
    std::uint64_t bytesReceived;
    std::uint8_t between[228 - 136];
    std::uint32_t peersWindow;
    // Whether the kernel told the window: one before 5.4 ends before it.
    bool tellsWindow;
};

// The kernel's TCP_INFO of the socket `descriptor`, or none where it cannot be
// read or ends before the counts.
std::optional<KernelTcpInfo> kernelTcpInfo(int descriptor) noexcept;

// What a transport shows any thread of how its line carries its messages
// (LineReading): where each message it wrote ends among the bytes written,
// noted by its I/O thread, beside what the kernel's TCP tells at each look.
// A look reads the kernel through a duplicate of the connection's socket, so
// that it never touches a descriptor that the I/O thread may close meanwhile.
//
// Thread safety: the I/O thread attaches, notes and detaches; any thread reads.
class LineMeter {
public:
    LineMeter() = default;
    // Detaches.
    ~LineMeter();
    LineMeter(const LineMeter&) = delete;
    LineMeter& operator=(const LineMeter&) = delete;

    // The connection of `socket` from now on, `written` and `read` bytes having
    // passed it each way so far. Without a duplicate of it (for want of
    // descriptors) looks tell nothing.
    void attach(int socket, std::uint64_t written, std::uint64_t read);
    // The connection has ended: looks tell nothing from now on.
    void detach();
    // The message of `ticket` has been written whole, `written` bytes all told.
    void messageWritten(SendTicket ticket, std::uint64_t written);
    // `read` bytes read all told, the last of them inside a message or at its end.
    void bytesRead(std::uint64_t read, bool insideMessage);
    std::optional<LineReading> read(SendTicket ticket) const;

private:
    // The ends of the messages written last, by ticket; a message older than
    // these is judged by the end of a later one, which reaches the peer after it.
    static constexpr std::size_t rememberedMessages = 256;
    struct WrittenMessage {
        std::atomic<SendTicket> ticket{0};
        std::atomic<std::uint64_t> end{0};
    };
    std::array<WrittenMessage, rememberedMessages> written;
    std::atomic<std::uint64_t> readTotal{0};
    std::atomic<bool> insideMessage{false};

    mutable std::mutex mutex;
    // A duplicate of the connection's socket, or -1; guarded by mutex.
    int descriptor = -1;
    // The kernel's counts of bytes acknowledged and received, as the
    // transport counts its bytes written and read; guarded by mutex.
    std::int64_t acknowledgedOffset = 0;
    std::int64_t receivedOffset = 0;
};
