#include "line_meter.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>

#include <fcntl.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The bytes in the socket's send queue not yet acknowledged (SIOCOUTQ), or
// received and not yet read (SIOCINQ).
std::uint64_t queued(int descriptor, unsigned long request)
{
    int bytes = 0;
    return ::ioctl(descriptor, request, &bytes) == 0 && bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
}

} // namespace

static_assert(offsetof(KernelTcpInfo, bytesAcknowledged) == 120);
static_assert(offsetof(KernelTcpInfo, delivered) == 192);
static_assert(offsetof(KernelTcpInfo, outOfOrderPackets) == 224);
static_assert(offsetof(KernelTcpInfo, peersWindow) == 228);

int readSocketOption(int descriptor, int level, int name, void* value, socklen_t* size) noexcept
{
    return ::getsockopt(descriptor, level, name, value, size);
}

std::optional<KernelTcpInfo> kernelTcpInfo(int descriptor, SocketOptionRead read) noexcept
{
    KernelTcpInfo info{};
    constexpr socklen_t told = offsetof(KernelTcpInfo, peersWindow) + sizeof(info.peersWindow);
    socklen_t size = told;
    if (read(descriptor, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || size < sizeof(tcp_info)) {
        return std::nullopt;
    }
    info.tellsBytes = size >= offsetof(KernelTcpInfo, bytesReceived) + sizeof(info.bytesReceived);
    info.tellsDelivered = size >= offsetof(KernelTcpInfo, delivered) + sizeof(info.delivered);
    info.tellsWindow = size >= told;
    return info;
}

namespace {

// The memory of the socket's received data, in order or beyond a hole (SO_MEMINFO), where the kernel tells it.
std::optional<std::uint32_t> receiveMemoryOf(int descriptor, SocketOptionRead read)
{
    std::array<std::uint32_t, SK_MEMINFO_VARS> info{};
    socklen_t size = sizeof(info);
    if (read(descriptor, SOL_SOCKET, SO_MEMINFO, info.data(), &size) != 0 ||
        size < (SK_MEMINFO_RMEM_ALLOC + 1) * sizeof(std::uint32_t)) {
        return std::nullopt;
    }
    return info[SK_MEMINFO_RMEM_ALLOC];
}

} // namespace

LineMeter::~LineMeter()
{
    detach();
}

void LineMeter::attach(int socket, const std::atomic<std::uint64_t>& written, std::uint64_t readSoFar,
                       std::uint64_t slowest)
{
    const std::uint64_t writtenSoFar = written.load(std::memory_order_relaxed);
    const int duplicate = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    const auto info = duplicate >= 0 ? kernelTcpInfo(duplicate, readOption) : std::nullopt;
    std::lock_guard lock(mutex);
    if (descriptor >= 0) {
        ::close(descriptor);
    }
    descriptor = duplicate;
    tcpInfo = info.has_value();
    slowestLine = slowest;
    writtenTotal = &written;
    readTotal.store(readSoFar, std::memory_order_relaxed);
    messageProgress.store(MessageProgress::between, std::memory_order_relaxed);
    readerHeldNow.store(false, std::memory_order_relaxed);
    messageBytesAt.store(0, std::memory_order_relaxed);
    wanted.store(false, std::memory_order_relaxed);
    lastMessageEnd = writtenSoFar;
    pings = PingLedger(writtenSoFar);
    if (info && info->tellsBytes) {
        // What the kernel holds unacknowledged or unread has passed the transport's counts, not yet its own.
        acknowledgedOffset = static_cast<std::int64_t>(writtenSoFar - queued(duplicate, SIOCOUTQ)) -
                             static_cast<std::int64_t>(info->bytesAcknowledged);
        receivedOffset = static_cast<std::int64_t>(readSoFar + queued(duplicate, SIOCINQ)) -
                         static_cast<std::int64_t>(info->bytesReceived);
    }
    outOfOrderPackets = info ? info->outOfOrderPackets : 0;
    sackedAtLastLook = info ? info->base.tcpi_sacked : 0;
    sackedSeen = 0;
    receiveMemory.reset();
    receivedAtLastLook = readSoFar;
    outOfOrderSeenAt.reset();
}

void LineMeter::detach()
{
    std::lock_guard lock(mutex);
    if (descriptor >= 0) {
        ::close(descriptor);
        descriptor = -1;
    }
    writtenTotal = nullptr;
}

void LineMeter::messageWritten(SendTicket ticket, std::uint64_t writtenSoFar)
{
    WrittenMessage& message = written[ticket % rememberedMessages];
    message.order.store(++messagesWritten, std::memory_order_relaxed);
    lastMessageEnd = writtenSoFar;
    message.ticket.store(ticket, std::memory_order_release);
}

void LineMeter::bytesRead(std::uint64_t readSoFar, MessageProgress progress, bool messageBytes)
{
    readTotal.store(readSoFar, std::memory_order_relaxed);
    messageProgress.store(progress, std::memory_order_relaxed);
    if (messageBytes) {
        messageBytesAt.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
}

std::string LineMeter::pingAsked(std::uint64_t writtenSoFar, bool keepAlive)
{
    wanted.store(false, std::memory_order_relaxed);
    std::lock_guard lock(mutex);
    return pings.ask(messagesWritten, writtenSoFar, keepAlive);
}

void LineMeter::pingWritten(std::uint64_t writtenSoFar)
{
    std::lock_guard lock(mutex);
    pings.written(Clock::now(), writtenSoFar);
}

void LineMeter::pongRead(std::string_view payload)
{
    std::lock_guard lock(mutex);
    pings.answered(payload, Clock::now());
}

bool LineMeter::pingToFollowMessages() const
{
    std::lock_guard lock(mutex);
    return lastMessageEnd > pings.bytesAtLastAsk() && pings.allAnswered();
}

std::uint64_t LineMeter::provenBytes() const
{
    std::lock_guard lock(mutex);
    return pings.provenBytes();
}

std::optional<LineReading> LineMeter::read(SendTicket ticket, bool& newlyWanted)
{
    newlyWanted = false;
    LineReading reading;
    // The message's place among those written whole: a later message's, where
    // a later one took its place, which the workstation reads after it.
    std::optional<std::uint64_t> order;
    if (ticket != 0) {
        const WrittenMessage& message = written[ticket % rememberedMessages];
        if (message.ticket.load(std::memory_order_acquire) >= ticket) {
            order = message.order.load(std::memory_order_relaxed);
        }
    }
    const auto now = Clock::now();
    {
        std::lock_guard lock(mutex);
        if (descriptor < 0) {
            return std::nullopt;
        }
        // Counted before the bytes that wait in the socket: what the transport
        // writes meanwhile counts as waiting, not as acknowledged.
        const std::uint64_t writtenSoFar = writtenTotal->load(std::memory_order_relaxed);
        reading.unacknowledged = queued(descriptor, SIOCOUTQ);
        const auto info = tcpInfo ? kernelTcpInfo(descriptor, readOption) : std::nullopt;
        // The bytes received in order so far, as the transport counts its bytes read.
        std::uint64_t received = 0;
        if (info && info->tellsBytes) {
            reading.acknowledged = static_cast<std::uint64_t>(static_cast<std::int64_t>(info->bytesAcknowledged) +
                                                              acknowledgedOffset);
            received = static_cast<std::uint64_t>(static_cast<std::int64_t>(info->bytesReceived) + receivedOffset);
        } else {
            reading.acknowledged = writtenSoFar - std::min(writtenSoFar, reading.unacknowledged);
            received = readTotal.load(std::memory_order_relaxed) + queued(descriptor, SIOCINQ);
        }
        // Read after the kernel was asked: bytes read since then count as read.
        reading.read = readTotal.load(std::memory_order_relaxed);
        reading.unread = received - std::min(received, reading.read);
        if (info) {
            reading.sinceReceived = std::chrono::milliseconds(info->base.tcpi_last_data_recv);
            reading.sinceAcknowledged = std::chrono::milliseconds(info->base.tcpi_last_ack_recv);
            reading.roundTrip = std::chrono::microseconds(info->base.tcpi_rtt);
            if (info->tellsDelivered) {
                reading.delivered = info->delivered;
            } else {
                // Each segment more that the peer took beyond a hole, as this look finds them.
                const std::uint32_t sacked = info->base.tcpi_sacked;
                sackedSeen += sacked > sackedAtLastLook ? sacked - sackedAtLastLook : 0;
                sackedAtLastLook = sacked;
                reading.delivered = sackedSeen;
            }
        }
        // Data beyond a hole: what comes in order is held up while TCP has the hole filled.
        bool cameOutOfOrder = false;
        if (info && info->tellsWindow) {
            cameOutOfOrder = info->outOfOrderPackets != outOfOrderPackets;
            outOfOrderPackets = info->outOfOrderPackets;
        } else if (const auto memory = receiveMemoryOf(descriptor, readOption)) {
            // Memory taken by data that came while none came in order is data beyond a hole.
            cameOutOfOrder = receiveMemory && *memory > *receiveMemory && received == receivedAtLastLook;
            receiveMemory = memory;
        }
        receivedAtLastLook = received;
        if (cameOutOfOrder) {
            outOfOrderSeenAt = now;
            receivedAtOutOfOrder = received;
        }
        if (outOfOrderSeenAt && received == receivedAtOutOfOrder && !readerHeldNow.load(std::memory_order_relaxed)) {
            reading.sinceOutOfOrderData = now - *outOfOrderSeenAt;
        }
        if (order) {
            if (const auto behind = pings.behind(*order)) {
                if (behind->answeredAt) {
                    reading.sinceAnswered = now - *behind->answeredAt;
                }
                if (behind->writtenAt) {
                    reading.sincePingCarried = now - latestArrival(*behind->writtenAt, behind->unproven, slowestLine);
                    reading.pingTaken = reading.acknowledged >= behind->end;
                }
            } else {
                newlyWanted = !wanted.exchange(true, std::memory_order_acq_rel);
            }
        }
    }
    if (readerHeldNow.load(std::memory_order_relaxed)) {
        // Left unread by the library itself, behind its held reader: no sign of an answer on its way.
        reading.unread = 0;
    }
    const auto progress = messageProgress.load(std::memory_order_relaxed);
    reading.arriving = progress != MessageProgress::between;
    if (const auto at = messageBytesAt.load(std::memory_order_relaxed); at != 0) {
        reading.sinceMessageBytes = now - Clock::time_point(Clock::duration(at));
    }
    if (progress == MessageProgress::toHandOn) {
        // Come whole and in the library's hands, however long a loaded machine takes to hand it on.
        reading.sinceMessageBytes = Clock::duration::zero();
    }
    return reading;
}
