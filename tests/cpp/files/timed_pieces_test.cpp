#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "ostrel_link_json/timed_pieces.hpp"
#include "support/named_case.hpp"

namespace {

using namespace std::chrono_literals;
using Duration = TimedPieces::Clock::duration;

constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t MIB = 1024 * KIB;

// A medium as the pieces meet it: how long it takes for a piece, given the bytes it took before.
struct Medium {
    const char* name;
    std::function<Duration(std::uint64_t piece, std::uint64_t before)> took;
    // The piece asked for once `moved` bytes have gone: at least, at most.
    std::uint64_t moved;
    std::uint64_t least;
    std::uint64_t most;
};

Duration at(double bytesPerSecond, std::uint64_t bytes)
{
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(static_cast<double>(bytes) /
                                                                              bytesPerSecond));
}

// The longest a piece took, and the piece asked for once `until` bytes had gone.
struct Seen {
    Duration longest{};
    std::uint64_t piece = 0;
};

Seen runOn(const Medium& medium, std::uint64_t until)
{
    TimedPieces pieces;
    Seen seen;
    for (std::uint64_t moved = 0; moved < until;) {
        const std::uint64_t piece = pieces.next(until - moved);
        const Duration took = medium.took(piece, moved);
        seen.longest = std::max(seen.longest, took);
        pieces.moved(piece, took);
        moved += piece;
    }
    seen.piece = pieces.next(std::numeric_limits<std::uint64_t>::max());
    return seen;
}

class TimedPiecesOnMedia : public testing::TestWithParam<Medium> {};

// Each piece takes about a few milliseconds, whatever the medium's pace, once
// it has shown it; a buffer in front of a slow line holds up one small piece.
TEST_P(TimedPiecesOnMedia, TakeAboutASliceAtThePaceShown)
{
    const Medium& medium = GetParam();
    const Seen seen = runOn(medium, medium.moved);
    EXPECT_GE(seen.piece, medium.least);
    EXPECT_LE(seen.piece, medium.most);
    EXPECT_LE(seen.longest, 70ms) << "the longest piece";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimedPiecesOnMedia,
    testing::Values(
        // The page cache, some 4 GB/s: the largest pieces.
        Medium{"local_disk", [](std::uint64_t piece, std::uint64_t) { return at(4e9, piece) + 2us; }, 256 * MIB,
               4 * MIB, 8 * MIB},
        // A share over a line of 256 KiB/s, whose daemon takes the first 64 KiB into a buffer at once.
        Medium{"buffered_slow_line",
               [](std::uint64_t piece, std::uint64_t before) {
                   return before + piece <= 64 * KIB ? Duration(20us) : at(256.0 * KIB, piece);
               },
               2 * MIB, 1 * KIB, 2 * KIB},
        // A USB stick of 2 MiB/s, as the page cache's writing back paces its writer ever more.
        Medium{"stick_behind_the_cache",
               [](std::uint64_t piece, std::uint64_t before) {
                   return at(std::max(2.0 * MIB, 4e9 / (1.0 + static_cast<double>(before) / MIB)), piece);
               },
               64 * MIB, 128 * KIB, 512 * KIB},
        // Each call costs 1 ms whatever its size (a line's round trip): pieces grow to the largest.
        Medium{"round_trips", [](std::uint64_t, std::uint64_t) { return Duration(1ms); }, 512 * MIB, 8 * MIB,
               8 * MIB}),
    CaseName());

} // namespace
