#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

// The allocations of a call that makes `total` of them which a sweep fails, one
// per run (AllocationFailure): each of the first and of the last `dense`, where
// a call sets up and hands over its result, and `strided` more spread evenly
// over those in between.
inline std::vector<std::size_t> allocationsToFail(std::size_t total, std::size_t dense = 100,
                                                  std::size_t strided = 100)
{
    std::vector<std::size_t> failing;
    if (total <= 2 * dense + strided) {
        for (std::size_t n = 1; n <= total; ++n) {
            failing.push_back(n);
        }
        return failing;
    }
    for (std::size_t n = 1; n <= dense; ++n) {
        failing.push_back(n);
    }
    const std::size_t middle = total - 2 * dense;
    for (std::size_t i = 1; i <= strided; ++i) {
        failing.push_back(dense + i * middle / (strided + 1));
    }
    for (std::size_t n = total - dense + 1; n <= total; ++n) {
        failing.push_back(n);
    }
    failing.erase(std::unique(failing.begin(), failing.end()), failing.end());
    return failing;
}
