#pragma once

#include <chrono>
#include <cstdint>

class AbstractLinkLlSession;

// Timings of a transport's connection and run. The defaults are the protocol's;
// tests shorten them so that they never wait through them.
struct LinkLlSessionTimings {
    // Keep-alive tick; a ping goes out on the first tick five ticks past the
    // peer's last message (and six past the last ping), and its answer is due
    // within six ticks of its arrival.
    std::chrono::milliseconds keepAliveTick{5000};
    // Bound of the WebSocket upgrade.
    std::chrono::milliseconds upgradeTimeout{30000};
    // Bound of a closing handshake once the connection runs; for stop, of the
    // queue's writes and the closing handshake together. Bytes that wait this
    // long for the peer, which neither acknowledges any nor says anything, end
    // the run too (found on the next tick): the reader's close may wait behind
    // them. Where they are on their way (the line, not the peer's window,
    // holds them), six ticks and this long of the peer's last sign of life:
    // a line that comes back carries nothing before TCP tries again.
    std::chrono::milliseconds closeTimeout{30000};
    // The slowest line on which the workstation is awaited, in bytes a second
    // (64 kbit/s): what it has not yet told it has read is taken to reach it
    // no later than such a line carries it with the headers of its segments
    // (latestArrival). The library's own
    // TCP tells only of its peer, which may be a relay (an SSH tunnel, a port
    // forward) that takes everything at once and carries it on later.
    std::uint64_t slowestLine = 8000;
};

// Applies to the next start of a transport made by makeLinkLlSessionFactory;
// call it while the transport is not started.
void setLinkLlSessionTimings(AbstractLinkLlSession& session, const LinkLlSessionTimings& timings);
