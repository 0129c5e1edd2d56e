#include "timed_pieces.hpp"

void TimedPieces::moved(std::uint64_t bytes, Clock::duration took)
{
    using std::chrono::duration_cast;
    using std::chrono::nanoseconds;
    movedInAll += bytes;
    tookInAll += took;
    const auto slice = static_cast<double>(duration_cast<nanoseconds>(bounds.slice).count());
    // At the pace of this piece, and at most twice it, so that a piece a cache took at once does not make the
    // next too long.
    const auto tookNow = static_cast<double>(std::max<std::int64_t>(duration_cast<nanoseconds>(took).count(), 1));
    double length = std::min(static_cast<double>(bytes) * slice / tookNow, 2.0 * static_cast<double>(bytes));
    if (tookInAll < bounds.warmUp) {
        // A share of what has gone, which a buffer that took it would hold.
        const auto warmUp = static_cast<double>(duration_cast<nanoseconds>(bounds.warmUp).count());
        const double share = static_cast<double>(movedInAll) * slice / warmUp;
        length = std::min(length, std::max(static_cast<double>(bounds.first), share));
    }
    piece = static_cast<std::size_t>(
        std::clamp(length, static_cast<double>(bounds.least), static_cast<double>(bounds.most)));
}
