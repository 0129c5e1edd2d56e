#pragma once

#include <bit>
#include <cstdint>
#include <vector>

// Rows or tracks of doubles as their bits, so that comparing them tells -0.0
// from 0.0 and compares NaNs.
inline std::vector<std::vector<std::uint64_t>> bitsOf(const std::vector<std::vector<double>>& rows)
{
    std::vector<std::vector<std::uint64_t>> bits;
    for (const auto& row : rows) {
        auto& out = bits.emplace_back();
        for (const double value : row) {
            out.push_back(std::bit_cast<std::uint64_t>(value));
        }
    }
    return bits;
}
