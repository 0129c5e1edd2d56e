#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

// The one rule for the system calls whose length grows with the bytes they
// move (a file's write or read, a new file's writing back to its disk): each
// moves a piece sized to take about a slice at the pace the medium showed in
// the pieces before, so that a stop asked between two pieces (the calling
// thread's CallInterruption, a cancellation) is heard on a slow medium (a FUSE
// share over a slow line, a USB stick) as soon as on a local disk, as a plain
// program's small pieces are, while a fast one takes large pieces, at no cost.
// A medium that takes its first bytes into a buffer (a FUSE daemon's line, the
// page cache) shows its pace only once that is full: until the calls have
// taken the warm-up, a piece is at most a share of the bytes moved before
// (slice over warm-up of them), so that the first piece the full buffer holds
// up is small too.
//
// Thread safety: one object per medium of a transfer, used by one thread at a time.
class TimedPieces {
public:
    using Clock = std::chrono::steady_clock;

    struct Bounds {
        // The first piece, the least and the most.
        std::size_t first;
        std::size_t least;
        std::size_t most;
        // How long a piece is to take.
        Clock::duration slice;
        // How long the calls take before the pace they show counts alone; none
        // for a call that waits for the medium itself (a writing back).
        Clock::duration warmUp;
    };

    // Writes and reads of files: a plain program's pieces at first, then a
    // few milliseconds' worth, from 1 KiB on a slow line to 8 MiB on a local disk.
    static constexpr Bounds FILE_CALLS{std::size_t{16} << 10, std::size_t{1} << 10, std::size_t{8} << 20,
                                       std::chrono::milliseconds(5), std::chrono::milliseconds(50)};

    explicit TimedPieces(Bounds bounds = FILE_CALLS) : bounds(bounds), piece(bounds.first) {}

    // The length of the next piece of at most `left` bytes.
    std::size_t next(std::uint64_t left) const
    {
        return static_cast<std::size_t>(std::min<std::uint64_t>(piece, left));
    }

    // Makes the system call for the next piece of at most `left` bytes,
    // `call(length)`, timed; its result: the bytes it moved, or 0 or less.
    template <class Call>
    auto timed(std::uint64_t left, Call&& call)
    {
        const std::size_t length = next(left);
        const auto began = Clock::now();
        auto result = call(length);
        if (result > 0) {
            moved(static_cast<std::uint64_t>(result), Clock::now() - began);
        }
        return result;
    }

    // A piece of `bytes` moved in `took`: the next piece's length follows from it.
    void moved(std::uint64_t bytes, Clock::duration took);

private:
    Bounds bounds;
    std::size_t piece;
    // What the calls moved so far, and how long they took.
    std::uint64_t movedInAll = 0;
    Clock::duration tookInAll{};
};
