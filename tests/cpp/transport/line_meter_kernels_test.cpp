// What the line meter reads of TCP's recovery from what each kernel tells:
// TCP_INFO of every size a kernel gives (or none, refused by a sandbox), and
// the socket's receive memory (SO_MEMINFO, or none), fed to it over a real
// connection on loopback, whose byte counts it reads from the socket itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ostrel_link_json/line_meter.hpp"
#include "support/named_case.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace line_meter_kernels_test {

namespace {

using ::PrintTo;

// What the kernel tells, as the test feeds it.
struct FedKernel {
    // The bytes of TCP_INFO told; none: refused.
    std::optional<socklen_t> told;
    KernelTcpInfo info{};
    // The receive memory SO_MEMINFO tells; none: refused.
    std::optional<std::uint32_t> receiveMemory;
};

FedKernel fed;

int readFed(int descriptor, int level, int name, void* value, socklen_t* size) noexcept
{
    if (level == IPPROTO_TCP && name == TCP_INFO) {
        if (!fed.told) {
            errno = EPERM;
            return -1;
        }
        *size = std::min(*size, *fed.told);
        std::memcpy(value, &fed.info, *size);
        return 0;
    }
    if (level == SOL_SOCKET && name == SO_MEMINFO) {
        if (!fed.receiveMemory) {
            errno = EPERM;
            return -1;
        }
        std::array<std::uint32_t, SK_MEMINFO_VARS> memory{};
        memory[SK_MEMINFO_RMEM_ALLOC] = *fed.receiveMemory;
        *size = std::min<socklen_t>(*size, sizeof(memory));
        std::memcpy(value, memory.data(), *size);
        return 0;
    }
    return ::getsockopt(descriptor, level, name, value, size);
}

// A TCP connection on loopback: the library's end and the workstation's.
struct Connection {
    Connection()
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        library = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(library, reinterpret_cast<sockaddr*>(&address), length), 0);
        workstation = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
    }
    ~Connection()
    {
        ::close(library);
        ::close(workstation);
    }

    // The workstation sends bytes, which wait unread at the library's end.
    void bytesCome(std::size_t count)
    {
        const std::string bytes(count, 'x');
        ASSERT_EQ(::send(workstation, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(count));
        pollfd readable{library, POLLIN, 0};
        int waiting = 0;
        while (::poll(&readable, 1, 5000) == 1 && ::ioctl(library, FIONREAD, &waiting) == 0 &&
               static_cast<std::size_t>(waiting) < count) {
        }
        ASSERT_EQ(static_cast<std::size_t>(waiting), count);
    }

    int library = -1;
    int workstation = -1;
};

constexpr socklen_t fullSize = offsetof(KernelTcpInfo, peersWindow) + sizeof(std::uint32_t);

struct KernelCase {
    const char* name;
    std::optional<socklen_t> told;
    bool tellsMemory;
    // Whether the segments the peer takes beyond a hole move the line, and
    // whether data that comes beyond a hole on the way back is seen.
    bool sendRecoveryTold;
    bool receiveRecoveryTold;
};

class KernelSizes : public testing::TestWithParam<KernelCase> {};

TEST_P(KernelSizes, TellRecoveryWhereTheKernelDoes)
{
    const auto& c = GetParam();
    fed = FedKernel{.told = c.told,
                    .receiveMemory = c.tellsMemory ? std::optional<std::uint32_t>(4096) : std::nullopt};
    fed.info.delivered = 40;
    Connection connection;
    std::atomic<std::uint64_t> written{0};
    LineMeter meter(readFed);
    meter.attach(connection.library, written, 0, 8000);
    bool wanted = false;
    const auto before = meter.read(0, wanted);
    ASSERT_TRUE(before);

    // The peer takes three segments beyond one lost on the way, and data from
    // it comes beyond one lost on the way back: nothing comes in order.
    fed.info.base.tcpi_sacked = 3;
    fed.info.delivered = 43;
    fed.info.outOfOrderPackets = 2;
    fed.receiveMemory = fed.receiveMemory ? std::optional<std::uint32_t>(12288) : std::nullopt;
    const auto recovering = meter.read(0, wanted);
    ASSERT_TRUE(recovering);
    EXPECT_EQ(recovering->acknowledged, before->acknowledged);
    EXPECT_EQ(recovering->delivered != before->delivered, c.sendRecoveryTold);
    EXPECT_EQ(recovering->sinceOutOfOrderData.has_value(), c.receiveRecoveryTold);

    // Nothing more comes: the line stands still, the hole stays open.
    const auto still = meter.read(0, wanted);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->delivered, recovering->delivered);
    EXPECT_EQ(still->sinceOutOfOrderData.has_value(), c.receiveRecoveryTold);

    // The hole is filled: data comes in order, taking memory of its own, which is no data beyond a hole.
    connection.bytesCome(100);
    fed.info.bytesReceived += 100;
    fed.receiveMemory = fed.receiveMemory ? std::optional<std::uint32_t>(16384) : std::nullopt;
    const auto filled = meter.read(0, wanted);
    ASSERT_TRUE(filled);
    EXPECT_EQ(filled->read, 0u);
    EXPECT_EQ(filled->unread, 100u);
    EXPECT_FALSE(filled->arriving);
    EXPECT_FALSE(filled->sinceOutOfOrderData);
}

// Where the kernel counts no segments delivered, the segments selectively
// acknowledged rise and fall as TCP recovers: each rise moves the line, a fall
// (the hole filled, or the count wrapped) does not, and a count that stays
// (a line that carries nothing) never does.
TEST(SelectivelyAcknowledged, EachRiseMovesTheLineAndNothingElse)
{
    fed = FedKernel{.told = 192, .receiveMemory = std::nullopt};
    Connection connection;
    std::atomic<std::uint64_t> written{0};
    LineMeter meter(readFed);
    meter.attach(connection.library, written, 0, 8000);
    bool wanted = false;
    const auto deliveredAt = [&](std::uint32_t sacked) {
        fed.info.base.tcpi_sacked = sacked;
        const auto reading = meter.read(0, wanted);
        EXPECT_TRUE(reading);
        return reading ? reading->delivered : 0;
    };
    const std::uint64_t first = deliveredAt(0);
    const std::uint64_t risen = deliveredAt(3);
    EXPECT_NE(risen, first);
    EXPECT_EQ(deliveredAt(3), risen);
    EXPECT_EQ(deliveredAt(0), risen);
    EXPECT_EQ(deliveredAt(0), risen);
    const std::uint64_t again = deliveredAt(2);
    EXPECT_NE(again, risen);
    const std::uint64_t top = deliveredAt(0xffffffffu);
    EXPECT_NE(top, again);
    EXPECT_EQ(deliveredAt(0), top);
    for (int look = 0; look < 5; ++look) {
        EXPECT_EQ(deliveredAt(0), top);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, KernelSizes,
    testing::Values(KernelCase{"linux_5_4_and_later", fullSize, true, true, true},
                    KernelCase{"linux_5_4_without_receive_memory", fullSize, false, true, true},
                    KernelCase{"linux_4_19", 224, true, true, true},
                    KernelCase{"linux_4_15", 192, true, true, true},
                    KernelCase{"linux_4_1", 136, true, true, true},
                    KernelCase{"linux_4_0", sizeof(tcp_info), false, true, false},
                    // A size no kernel gives reads as the largest kernel's it covers; one shorter than the C
                    // library's struct, none at all, as refused.
                    KernelCase{"between_4_1_and_4_15", 150, true, true, true},
                    KernelCase{"shorter_than_the_c_librarys_struct", sizeof(tcp_info) - 4, true, false, true},
                    KernelCase{"empty", 0, true, false, true},
                    KernelCase{"tcp_info_refused", std::nullopt, true, false, true},
                    KernelCase{"tcp_info_and_receive_memory_refused", std::nullopt, false, false, false}),
    CaseName{});

} // namespace

} // namespace line_meter_kernels_test
