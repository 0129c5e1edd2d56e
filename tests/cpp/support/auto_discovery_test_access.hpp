#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ostrel_link_json/autodiscovery.hpp"

// The discovery's internal seams for tests: probe from the given addresses in
// place of the computer's own, to a responder in place of the broadcast address.
struct AutoDiscoveryTestAccess {
    static void aim(AutoDiscovery& discovery, std::vector<std::string> localAddresses, std::string probeAddress,
                    std::uint16_t probePort)
    {
        discovery.localAddresses = std::move(localAddresses);
        discovery.probeDestination = {std::move(probeAddress), probePort};
    }

    // Probes from the computer's own addresses, to a responder in place of the broadcast address.
    static void aimProbe(AutoDiscovery& discovery, std::string probeAddress, std::uint16_t probePort)
    {
        discovery.probeDestination = {std::move(probeAddress), probePort};
    }

    static std::int64_t timeoutMs(const AutoDiscovery& discovery) { return discovery.discoveryTimeoutMs; }
};
