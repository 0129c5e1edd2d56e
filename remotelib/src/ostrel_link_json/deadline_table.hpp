#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// The time-outs that run, by deadline: a heap of slots that are reused in
// place, so that a time-out taken out before it is due costs no allocation and
// no other thread's attention, and its callback goes at once. The table grows
// to the largest number of time-outs alive at once. Not thread-safe: its owner
// guards it.
class DeadlineTable {
public:
    using Clock = std::chrono::steady_clock;

    // Names one time-out; stale once it has expired or was taken out.
    struct Handle {
        std::uint32_t slot;
        std::uint32_t generation;
    };

    // Enters a time-out. One that throws (for want of memory) enters nothing.
    Handle add(Clock::time_point deadline, std::function<void()> onExpiry);
    // Takes the time-out out, with its callback; empty for a stale handle.
    std::function<void()> remove(Handle handle) noexcept;
    // Takes out the earliest time-out when it is due at `now`, with its callback; empty otherwise.
    std::function<void()> takeDue(Clock::time_point now) noexcept;
    // The earliest deadline, or none when the table is empty.
    std::optional<Clock::time_point> earliest() const noexcept;
    std::size_t size() const noexcept { return heap.size(); }
    // The largest number of time-outs alive at once so far.
    std::size_t slotCount() const noexcept { return slots.size(); }

private:
    static constexpr std::uint32_t NOT_IN_HEAP = UINT32_MAX;

    struct Slot {
        std::function<void()> onExpiry;
        Clock::time_point deadline;
        std::uint32_t generation = 0;
        std::uint32_t heapIndex = NOT_IN_HEAP;
    };

    std::function<void()> takeAt(std::uint32_t heapIndex) noexcept;
    void place(std::uint32_t heapIndex, std::uint32_t slot) noexcept;
    void siftUp(std::uint32_t heapIndex) noexcept;
    void siftDown(std::uint32_t heapIndex) noexcept;
    bool earlier(std::uint32_t a, std::uint32_t b) const noexcept
    {
        return slots[heap[a]].deadline < slots[heap[b]].deadline;
    }

    std::vector<Slot> slots;
    // Slot numbers ordered as a binary heap, the earliest deadline first.
    std::vector<std::uint32_t> heap;
    // Room for every slot, so that taking a time-out out never allocates.
    std::vector<std::uint32_t> freeSlots;
};
