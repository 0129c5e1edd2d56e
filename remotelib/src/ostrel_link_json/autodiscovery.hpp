#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One workstation that answered the discovery probe.
struct DiscoveredDevice {
    // The sender of the answer, dotted IPv4.
    std::string ip_address;
    // The WebSocket port the answer carried, in decimal.
    std::string port;
    bool recovery_mode = false;
};

// Finds workstations on the local network: a UDP broadcast probe to port 1995
// from every local IPv4 address, then the answers until the time-out.
//
// Thread safety: discover only reads the object and runs on the calling thread
// with sockets and an event loop of its own (the host name's resolution as
// NameResolution runs it), so calls may run concurrently.
class AutoDiscovery {
public:
    explicit AutoDiscovery(std::int64_t discoveryTimeoutMs) : discoveryTimeoutMs(discoveryTimeoutMs) {}

    // Blocks for about the time-out (all addresses are probed at once; the
    // resolution of the computer's host name, which finds them, counts within
    // it and is given up, as a failed one, after half of it), or returns at
    // once when the computer has no usable IPv4 address; an
    // interruption of the calling thread (CallInterruption) ends it with what
    // it found until then. One device per address and port, in the order of
    // their first answers. Reports no errors: an address whose socket cannot
    // be used contributes nothing.
    std::vector<DiscoveredDevice> discover() const;

private:
    friend struct AutoDiscoveryTestAccess;

    struct ProbeDestination {
        std::string address = "255.255.255.255";
        std::uint16_t port = 1995;
    };

    std::int64_t discoveryTimeoutMs;
    // Internal seams for tests: the addresses probed from in place of the
    // computer's own, and where the probe goes.
    std::optional<std::vector<std::string>> localAddresses;
    ProbeDestination probeDestination;
};

