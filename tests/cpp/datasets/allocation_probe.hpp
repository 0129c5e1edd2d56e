#pragma once

#include <cstddef>

namespace DatasetTest {

// Adds up the bytes that operator new hands out on this thread while a probe
// lives (this test program replaces the global operator new to count them).
class AllocationProbe {
public:
    AllocationProbe();
    ~AllocationProbe();
    AllocationProbe(const AllocationProbe&) = delete;
    AllocationProbe& operator=(const AllocationProbe&) = delete;

    std::size_t bytes() const;
};

} // namespace DatasetTest
