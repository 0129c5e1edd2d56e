/*
 * Builds a test payload by appending doubles as their 64-bit patterns, low byte first, plus filler
 * bytes, with each adder returning the builder so calls chain. view and size expose the bytes
 * gathered so far, and the free sequence makes the same counting values as a plain vector.
 */
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace DatasetTest {

// Writes a job-result payload byte by byte: each double as its eight
// little-endian bytes, whatever the host's byte order.
class PayloadBuilder {
public:
    PayloadBuilder& add(double value)
    {
        // bit_cast keeps the exact bit pattern, so negative zero and NaN bits pass through
        // unchanged.
        const auto bits = std::bit_cast<std::uint64_t>(value);
        // Shift 0 takes the lowest byte first; 1.0 is 0x3FF0000000000000, giving six zero bytes,
        // then 0xF0, then 0x3F.
        for (int shift = 0; shift < 64; shift += 8) {
            bytes.push_back(static_cast<std::byte>((bits >> shift) & 0xFF));
        }
        return *this;
    }

    PayloadBuilder& add(std::span<const double> values)
    {
        for (const double value : values) {
            add(value);
        }
        return *this;
    }

    PayloadBuilder& add(std::initializer_list<double> values)
    {
        return add(std::span<const double>(values.begin(), values.size()));
    }

    // first, first + 1, ... (count values)
    PayloadBuilder& sequence(double first, std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i) {
            add(first + static_cast<double>(i));
        }
        return *this;
    }

    PayloadBuilder& padding(std::size_t byteCount)
    {
        // Filler is 0x5A, not zero, so padding bytes differ from those of a zero double.
        bytes.insert(bytes.end(), byteCount, std::byte{0x5A});
        return *this;
    }

    // The span points into the vector, so a later add or padding call can invalidate it.
    std::span<const std::byte> view() const { return bytes; }
    std::size_t size() const { return bytes.size(); }

private:
    std::vector<std::byte> bytes;
};

// first, first + 1, ... as a track
inline std::vector<double> sequence(double first, std::size_t count)
{
    std::vector<double> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = first + static_cast<double>(i);
    }
    return values;
}

} // namespace DatasetTest
