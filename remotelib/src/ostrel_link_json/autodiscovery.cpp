// Workstation discovery over UDP; the only source that needs Asio's UDP sockets.
#include "autodiscovery.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ostrel_link_json/call_interruption.hpp"
#include "ostrel_link_json/name_resolution.hpp"
#include "ostrel_link_json/socket_descriptors.hpp"

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::array<unsigned char, 3> probe{0xCA, 0xFF, 0xEE};
constexpr std::size_t replyBufferSize = 1024;

// What the probes of one call share; they all run on the call's one thread.
struct Scan {
    std::vector<DiscoveredDevice>& devices;
    std::set<std::pair<std::string, std::uint16_t>> reported;
};

std::chrono::steady_clock::time_point deadlineAfter(std::int64_t timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    constexpr Clock::rep ticksPerMs = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(1)).count();
    // Saturates at the clock's limits instead of overflowing.
    Clock::rep offset = 0;
    Clock::rep deadline = 0;
    if (__builtin_mul_overflow(timeoutMs, ticksPerMs, &offset) ||
        __builtin_add_overflow(Clock::now().time_since_epoch().count(), offset, &deadline)) {
        return timeoutMs < 0 ? Clock::time_point::min() : Clock::time_point::max();
    }
    return Clock::time_point(Clock::duration(deadline));
}

void acceptReply(const std::array<unsigned char, replyBufferSize>& reply, std::size_t length,
                 const udp::endpoint& sender, Scan& scan)
{
    if (length != 2 && length != 3) {
        return;
    }
    const auto port = static_cast<std::uint16_t>(reply[0] + 256 * reply[1]);
    const bool recovery = length == 3 && (reply[2] & 0x01) != 0;
    std::string address = sender.address().to_string();
    if (scan.reported.emplace(address, port).second) {
        scan.devices.push_back(DiscoveredDevice{std::move(address), std::to_string(port), recovery});
    }
}

asio::awaitable<void> probeInterface(std::string localAddress, std::string destinationAddress,
                                     std::uint16_t destinationPort, std::int64_t timeoutMs, Scan& scan)
{
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code error;
    const auto address = asio::ip::make_address_v4(localAddress, error);
    if (error) {
        co_return;
    }
    const auto destination = asio::ip::make_address_v4(destinationAddress, error);
    if (error) {
        co_return;
    }
    const auto executor = co_await asio::this_coro::executor;
    udp::socket socket(executor);
    openCloseOnExec(socket, udp::v4(), error);
    if (error) {
        co_return;
    }
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::reuse_address(true), ignored);
    socket.set_option(asio::socket_base::broadcast(true), ignored);
    socket.bind(udp::endpoint(address, 0), error);
    if (error) {
        co_return;
    }
    socket.send_to(asio::buffer(probe), udp::endpoint(destination, destinationPort), 0, error);
    if (error) {
        co_return;
    }

    const auto deadline = deadlineAfter(timeoutMs);
    asio::steady_timer timer(executor, deadline);
    std::array<unsigned char, replyBufferSize> reply;
    udp::endpoint sender;
    // Checked here too: while answers keep arriving, the receive completes
    // before the expired timer is ever looked at.
    while (std::chrono::steady_clock::now() < deadline) {
        // A failed receive leaves the timer alone: the probe then ends at the deadline.
        const auto done = co_await (socket.async_receive_from(asio::buffer(reply), sender, asio::use_awaitable) ||
                                    timer.async_wait(asio::use_awaitable));
        if (done.index() == 1) {
            co_return;
        }
        acceptReply(reply, std::get<0>(done), sender, scan);
    }
}

std::vector<DiscoveredDevice> discoverDevices(std::int64_t timeoutMs, const std::vector<std::string>& localAddresses,
                                              const std::string& destinationAddress, std::uint16_t destinationPort)
{
    std::vector<DiscoveredDevice> devices;
    if (localAddresses.empty()) {
        return devices;
    }
    // Outlives the context, whose end destroys the probes that a stop left.
    Scan scan{devices, {}};
    asio::io_context context(1);
    for (const auto& localAddress : localAddresses) {
        // A probe that fails contributes nothing; its failure is not reported.
        asio::co_spawn(context, probeInterface(localAddress, destinationAddress, destinationPort, timeoutMs, scan),
                       [](std::exception_ptr) {});
    }
    // Interrupted, the scan stops listening and returns what it found.
    CallInterruption::await(
        [&](CallInterruption::Slice slice) {
            if (!slice) {
                context.run();
            } else {
                context.run_for(*slice);
            }
            return context.stopped();
        },
        [&] { context.stop(); });
    return devices;
}

void appendAddress(std::vector<std::string>& addresses, const asio::ip::address& address)
{
    if (!address.is_v4() || address.is_loopback()) {
        return;
    }
    std::string text = address.to_string();
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
        addresses.push_back(std::move(text));
    }
}

// The computer's own IPv4 addresses. The resolver cannot be cancelled: the
// resolution of the host name is waited for until `deadline` at most, and is
// given up as a failed one then; none when the calling thread is interrupted
// (CallInterruption) meanwhile.
std::optional<std::vector<std::string>> getLocalIpv4Addresses(std::chrono::steady_clock::time_point deadline)
{
    std::vector<std::string> addresses;
    boost::system::error_code error;
    const std::string hostName = asio::ip::host_name(error);
    if (!error && !hostName.empty()) {
        const auto resolution = NameResolution::start(hostName, "", NameResolution::Family::IPV4);
        const auto resolved = resolution->awaitUntil(deadline);
        if (resolved == NameResolution::Wait::INTERRUPTED) {
            return std::nullopt;
        }
        if (resolved == NameResolution::Wait::ENDED && !resolution->error()) {
            for (const auto& endpoint : resolution->results()) {
                appendAddress(addresses, endpoint.address());
            }
        }
    }
    if (addresses.empty()) {
        // Connecting a UDP socket sends nothing: the system only picks the route
        // and with it the local address.
        asio::io_context context(1);
        const udp::endpoint publicServer(asio::ip::make_address("8.8.8.8"), 53);
        udp::socket socket(context);
        openCloseOnExec(socket, publicServer.protocol(), error);
        if (!error) {
            socket.connect(publicServer, error);
        }
        if (!error) {
            const auto local = socket.local_endpoint(error);
            if (!error) {
                appendAddress(addresses, local.address());
            }
        }
    }
    return addresses;
}

// What is left of a time-out of `timeoutMs` begun at `started`; none left is 0.
std::int64_t remainingMs(std::int64_t timeoutMs, std::chrono::steady_clock::time_point started)
{
    if (timeoutMs <= 0) {
        return timeoutMs;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    return std::max<std::int64_t>(timeoutMs - elapsed, 0);
}

} // namespace

std::vector<DiscoveredDevice> AutoDiscovery::discover() const
{
    if (localAddresses) {
        return discoverDevices(discoveryTimeoutMs, *localAddresses, probeDestination.address, probeDestination.port);
    }
    // The addresses are found within the time-out; the probes listen for what
    // is left of it. The host name's lookup may take half of it at most: one
    // that the name server answers late or never leaves the probes, the
    // default route's among them, the other half to hear their answers.
    const auto started = std::chrono::steady_clock::now();
    const auto addresses = getLocalIpv4Addresses(deadlineAfter(discoveryTimeoutMs / 2));
    if (!addresses) {
        return {};
    }
    return discoverDevices(remainingMs(discoveryTimeoutMs, started), *addresses, probeDestination.address,
                           probeDestination.port);
}
