/*
 * Replaces every global operator new and delete so that each block goes through malloc and free
 * and is measured at its usable size. A process-wide atomic total follows the live heap, and its
 * peak is taken only while a LiveHeapPeak lives. Thread-local counters follow one thread's bytes
 * and enforce a limit while an AllocationProbe lives. An AllocationFailure makes one chosen
 * allocation of its thread throw.
 */
#include "allocation_probe.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <malloc.h>

namespace {

// Every block operator new has handed out in the process and not taken back, at its usable size.
std::atomic<std::int64_t> live{0};
// The most `live` reached while a LiveHeapPeak lives.
std::atomic<bool> trackingPeak{false};
std::atomic<std::int64_t> livePeak{0};

// Raises livePeak to `now` only when `now` is higher; a failed compare-exchange reloads `seen`, so
// the loop stops once any thread has stored a value at least as high.
void notePeak(std::int64_t now)
{
    std::int64_t seen = livePeak.load(std::memory_order_relaxed);
    while (now > seen && !livePeak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
}

thread_local bool counting = false;
thread_local std::size_t counted = 0;
thread_local std::int64_t held = 0;
thread_local std::int64_t peak = 0;
thread_local std::int64_t limit = 0;

thread_local bool failing = false;
thread_local std::size_t failingAt = 0;
thread_local std::size_t allocationCount = 0;
thread_local bool failedOne = false;

// Subtracts the usable size, the same measure operator new added, so each block takes back what it
// put in; `held` drops only on the releasing thread, and only while that thread counts.
void release(void* memory) noexcept
{
    if (memory == nullptr) {
        return;
    }
    const auto size = static_cast<std::int64_t>(malloc_usable_size(memory));
    live.fetch_sub(size, std::memory_order_relaxed);
    if (counting) {
        held -= size;
    }
    std::free(memory);
}

} // namespace

// Every plain form is replaced, so that each allocation and its release meet
// in the same pair (a sanitizer checks that they do).
void* operator new(std::size_t size)
{
    // allocationCount rises only while failing, so with failingAt 3 the third allocation throws;
    // later allocations still count, which is how allocations() reports the total.
    if (failing && ++allocationCount == failingAt) {
        failedOne = true;
        throw std::bad_alloc();
    }
    if (counting) {
        // A count lowered below 0 by other threads' blocks leaves the limit as it is, and cannot overflow it.
        const std::int64_t room = std::max<std::int64_t>(limit - std::max<std::int64_t>(held, 0), 0);
        // With limit 1000 and held 900, room is 100, so a 200-byte request throws before malloc is
        // reached.
        if (size > static_cast<std::uint64_t>(room)) {
            throw std::bad_alloc();
        }
    }
    // A zero-byte request still gets a distinct block, since malloc(0) may return null.
    void* memory = std::malloc(size != 0 ? size : 1);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    const auto usable = static_cast<std::int64_t>(malloc_usable_size(memory));
    // fetch_add returns the old total, so adding `usable` gives the total that includes this
    // block.
    const std::int64_t now = live.fetch_add(usable, std::memory_order_relaxed) + usable;
    if (trackingPeak.load(std::memory_order_relaxed)) {
        notePeak(now);
    }
    if (counting) {
        counted += size;
        held += usable;
        peak = std::max(peak, held);
    }
    return memory;
}

void* operator new[](std::size_t size)
{
    return ::operator new(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    // Goes through the throwing form so that limits and chosen failures apply here too, with the
    // throw turned into null.
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return ::operator new(size, std::nothrow);
}

void operator delete(void* memory) noexcept
{
    release(memory);
}

void operator delete[](void* memory) noexcept
{
    release(memory);
}

void operator delete(void* memory, std::size_t) noexcept
{
    release(memory);
}

void operator delete[](void* memory, std::size_t) noexcept
{
    release(memory);
}

void operator delete(void* memory, const std::nothrow_t&) noexcept
{
    release(memory);
}

void operator delete[](void* memory, const std::nothrow_t&) noexcept
{
    release(memory);
}

AllocationProbe::AllocationProbe(std::size_t bytesLimit)
{
    counted = 0;
    held = 0;
    peak = 0;
    // Clamped so the signed comparisons in operator new hold; the default size_t maximum becomes
    // INT64_MAX.
    limit = static_cast<std::int64_t>(std::min<std::size_t>(bytesLimit, INT64_MAX));
    counting = true;
}

AllocationProbe::~AllocationProbe()
{
    counting = false;
}

std::size_t AllocationProbe::bytes() const
{
    return counted;
}

std::size_t AllocationProbe::peakBytes() const
{
    return static_cast<std::size_t>(peak);
}

AllocationFailure::AllocationFailure(std::size_t failingAllocation)
{
    // The count restarts at 0 and is at least 1 when compared, so a failingAt of 0 never matches.
    failingAt = failingAllocation;
    allocationCount = 0;
    failedOne = false;
    failing = true;
}

AllocationFailure::~AllocationFailure()
{
    failing = false;
}

std::size_t AllocationFailure::allocations() const
{
    return allocationCount;
}

bool AllocationFailure::failed() const
{
    return failedOne;
}

std::size_t liveHeapBytes()
{
    return static_cast<std::size_t>(std::max<std::int64_t>(live.load(std::memory_order_relaxed), 0));
}

LiveHeapPeak::LiveHeapPeak() : start(liveHeapBytes())
{
    // The peak starts at the current total, so riseBytes stays 0 until the live heap grows above
    // it.
    livePeak.store(static_cast<std::int64_t>(start), std::memory_order_relaxed);
    trackingPeak.store(true, std::memory_order_relaxed);
}

LiveHeapPeak::~LiveHeapPeak()
{
    trackingPeak.store(false, std::memory_order_relaxed);
}

std::size_t LiveHeapPeak::riseBytes() const
{
    const auto peak = static_cast<std::size_t>(std::max<std::int64_t>(livePeak.load(std::memory_order_relaxed), 0));
    return peak > start ? peak - start : 0;
}
