#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

// Helpers shared by the DC and impedance datasets: reading values out of a
// job-result payload and growing tracks on append.

static_assert(std::endian::native == std::endian::little,
              "job-result payloads hold little-endian doubles and are copied as they are");

// The NaN that marks a value a dataset did not measure.
inline constexpr double MISSING_VALUE = std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});

// Copies `count` doubles from value index `first` on; the caller has checked
// that the payload holds them.
inline void copyPayloadValues(std::span<const std::byte> payload, std::uint64_t first, std::uint64_t count,
                              double* target)
{
    if (count != 0) {
        std::memcpy(target, payload.data() + first * sizeof(double), count * sizeof(double));
    }
}

// Makes the track the `count` doubles from value index `first` on; the caller
// has checked that the payload holds them. The track grows a block at a time:
// each block is zero-filled by the vector and overwritten by the copy while it
// is still in the cache, so that large tracks cost one pass over memory, not two.
inline void assignPayloadValues(std::span<const std::byte> payload, std::uint64_t first, std::uint64_t count,
                                std::vector<double>& track)
{
    constexpr std::uint64_t blockValues = 1024;
    track.clear();
    track.reserve(count);
    for (std::uint64_t done = 0; done < count; done += blockValues) {
        const std::uint64_t block = std::min(blockValues, count - done);
        track.resize(done + block);
        copyPayloadValues(payload, first + done, block, track.data() + done);
    }
}

// Raises the capacity to the larger of the needed size and twice the current
// one, so that repeated appends of small datasets stay linear.
inline void reserveForAppend(std::vector<double>& track, std::size_t extra)
{
    const std::size_t needed = track.size() + extra;
    if (needed > track.capacity()) {
        track.reserve(needed > 2 * track.capacity() ? needed : 2 * track.capacity());
    }
}

inline void appendToTrack(std::vector<double>& track, const std::vector<double>& values)
{
    reserveForAppend(track, values.size());
    track.insert(track.end(), values.begin(), values.end());
}

inline void padTrack(std::vector<double>& track, std::size_t size)
{
    if (track.size() < size) {
        reserveForAppend(track, size - track.size());
        track.resize(size, MISSING_VALUE);
    }
}
