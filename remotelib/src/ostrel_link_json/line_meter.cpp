#include "line_meter.hpp"

#include <chrono>
#include <cstddef>

#include <fcntl.h>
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
static_assert(offsetof(KernelTcpInfo, peersWindow) == 228);

std::optional<KernelTcpInfo> kernelTcpInfo(int descriptor) noexcept
{
    KernelTcpInfo info{};
    constexpr socklen_t told = offsetof(KernelTcpInfo, peersWindow) + sizeof(info.peersWindow);
    socklen_t size = told;
    if (::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(KernelTcpInfo, bytesReceived) + sizeof(info.bytesReceived)) {
        return std::nullopt;
    }
    info.tellsWindow = size >= told;
    return info;
}

LineMeter::~LineMeter()
{
    detach();
}

void LineMeter::attach(int socket, std::uint64_t writtenSoFar, std::uint64_t readSoFar)
{
    const int duplicate = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    const auto info = duplicate >= 0 ? kernelTcpInfo(duplicate) : std::nullopt;
    std::lock_guard lock(mutex);
    if (descriptor >= 0) {
        ::close(descriptor);
        descriptor = -1;
    }
    readTotal.store(readSoFar, std::memory_order_relaxed);
    insideMessage.store(false, std::memory_order_relaxed);
    if (!info) {
        if (duplicate >= 0) {
            ::close(duplicate);
        }
        return;
    }
    // What the kernel holds unacknowledged or unread has passed the transport's counts, not yet its own.
    acknowledgedOffset = static_cast<std::int64_t>(writtenSoFar - queued(duplicate, SIOCOUTQ)) -
                         static_cast<std::int64_t>(info->bytesAcknowledged);
    receivedOffset = static_cast<std::int64_t>(readSoFar + queued(duplicate, SIOCINQ)) -
                     static_cast<std::int64_t>(info->bytesReceived);
    descriptor = duplicate;
}

void LineMeter::detach()
{
    std::lock_guard lock(mutex);
    if (descriptor >= 0) {
        ::close(descriptor);
        descriptor = -1;
    }
}

void LineMeter::messageWritten(SendTicket ticket, std::uint64_t writtenSoFar)
{
    WrittenMessage& message = written[ticket % rememberedMessages];
    message.end.store(writtenSoFar, std::memory_order_relaxed);
    message.ticket.store(ticket, std::memory_order_release);
}

void LineMeter::bytesRead(std::uint64_t readSoFar, bool inside)
{
    readTotal.store(readSoFar, std::memory_order_relaxed);
    insideMessage.store(inside, std::memory_order_relaxed);
}

std::optional<LineReading> LineMeter::read(SendTicket ticket) const
{
    LineReading reading;
    std::uint64_t received = 0;
    {
        std::lock_guard lock(mutex);
        if (descriptor < 0) {
            return std::nullopt;
        }
        const auto info = kernelTcpInfo(descriptor);
        if (!info) {
            return std::nullopt;
        }
        reading.acknowledged = static_cast<std::uint64_t>(static_cast<std::int64_t>(info->bytesAcknowledged) +
                                                          acknowledgedOffset);
        received = static_cast<std::uint64_t>(static_cast<std::int64_t>(info->bytesReceived) + receivedOffset);
        reading.unacknowledged = queued(descriptor, SIOCOUTQ);
        reading.sinceReceived = std::chrono::milliseconds(info->base.tcpi_last_data_recv);
        reading.sinceAcknowledged = std::chrono::milliseconds(info->base.tcpi_last_ack_recv);
        reading.roundTrip = std::chrono::microseconds(info->base.tcpi_rtt);
    }
    // A later message's end, where a later one took the place, is reached after this one's.
    const WrittenMessage& message = written[ticket % rememberedMessages];
    reading.delivered = ticket != 0 && message.ticket.load(std::memory_order_acquire) >= ticket &&
                        reading.acknowledged >= message.end.load(std::memory_order_relaxed);
    // Read after the kernel was asked: bytes read since then count as read.
    reading.arriving = insideMessage.load(std::memory_order_relaxed) ||
                       received > readTotal.load(std::memory_order_relaxed);
    return reading;
}
