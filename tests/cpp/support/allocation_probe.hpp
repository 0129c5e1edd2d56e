#pragma once

#include <cstddef>
#include <limits>

// Adds up the bytes that operator new hands out on this thread while a probe
// lives, and the most it held at once (a test program that uses it gets the
// global operator new replaced to count them). Beyond `limit` held bytes
// operator new throws std::bad_alloc instead of allocating, so that a runaway
// allocation fails the test at once instead of taking the machine's memory.
class AllocationProbe {
public:
    explicit AllocationProbe(std::size_t limit = std::numeric_limits<std::size_t>::max());
    ~AllocationProbe();
    AllocationProbe(const AllocationProbe&) = delete;
    AllocationProbe& operator=(const AllocationProbe&) = delete;

    std::size_t bytes() const;
    // Blocks are counted at their usable size; a block allocated before the
    // probe and released while it lives lowers the count.
    std::size_t peakBytes() const;
};

// Fails one allocation of this thread: the `failing`-th that operator new is
// asked for while the object lives, counting from 1, with std::bad_alloc (a
// nothrow form returns null); 0 fails none. It counts every one, so that a test
// learns how many a call makes and can then fail each of them in turn.
class AllocationFailure {
public:
    explicit AllocationFailure(std::size_t failing);
    ~AllocationFailure();
    AllocationFailure(const AllocationFailure&) = delete;
    AllocationFailure& operator=(const AllocationFailure&) = delete;

    std::size_t allocations() const;
    bool failed() const;
};

// The bytes that operator new has handed out on every thread of the process
// and that are not released yet, at their usable size: the live heap of the
// C++ code, whatever thread holds it.
std::size_t liveHeapBytes();

// The most the live heap (liveHeapBytes) held at once while it lives, above
// where it was when it began: the peak of what every thread of the process
// holds, also memory that one thread allocates and another releases. One at a time.
class LiveHeapPeak {
public:
    LiveHeapPeak();
    ~LiveHeapPeak();
    LiveHeapPeak(const LiveHeapPeak&) = delete;
    LiveHeapPeak& operator=(const LiveHeapPeak&) = delete;

    std::size_t riseBytes() const;

private:
    std::size_t start;
};
