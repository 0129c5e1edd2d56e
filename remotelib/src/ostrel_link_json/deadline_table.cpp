/*
 * Keeps deadline callbacks in reusable slots and orders the slot numbers in a binary min-heap.
 * Each slot records its own heap position, so a handle can find and remove its entry in
 * logarithmic time without a search. Freed slot numbers go onto freeSlots for reuse. Each slot's
 * generation is bumped when its entry leaves, so older handles no longer match.
 */
#include "deadline_table.hpp"

#include <utility>

DeadlineTable::Handle DeadlineTable::add(Clock::time_point deadline, std::function<void()> onExpiry)
{
    if (freeSlots.empty()) {
        // The room first, so that a failure leaves the table as it was.
        heap.reserve(slots.size() + 1);
        freeSlots.reserve(slots.size() + 1);
        slots.emplace_back();
        freeSlots.push_back(static_cast<std::uint32_t>(slots.size() - 1));
    }
    const std::uint32_t slot = freeSlots.back();
    freeSlots.pop_back();
    Slot& entry = slots[slot];
    entry.onExpiry = std::move(onExpiry);
    entry.deadline = deadline;
    heap.push_back(slot);
    // The new entry goes to the heap's end, then moves up past every later parent.
    place(static_cast<std::uint32_t>(heap.size() - 1), slot);
    siftUp(entry.heapIndex);
    return Handle{slot, entry.generation};
}

std::function<void()> DeadlineTable::remove(Handle handle) noexcept
{
    if (handle.slot >= slots.size()) {
        return {};
    }
    const Slot& entry = slots[handle.slot];
    // A never-used slot has generation 0 like a fresh handle, and the NOT_IN_HEAP check still
    // refuses it.
    if (entry.generation != handle.generation || entry.heapIndex == NOT_IN_HEAP) {
        return {};
    }
    return takeAt(entry.heapIndex);
}

std::function<void()> DeadlineTable::takeDue(Clock::time_point now) noexcept
{
    // Due means a deadline at or before `now`; the heap's front holds the earliest one.
    if (heap.empty() || slots[heap.front()].deadline > now) {
        return {};
    }
    return takeAt(0);
}

std::optional<DeadlineTable::Clock::time_point> DeadlineTable::earliest() const noexcept
{
    if (heap.empty()) {
        return std::nullopt;
    }
    return slots[heap.front()].deadline;
}

std::function<void()> DeadlineTable::takeAt(std::uint32_t heapIndex) noexcept
{
    const std::uint32_t slot = heap[heapIndex];
    Slot& entry = slots[slot];
    std::function<void()> onExpiry = std::move(entry.onExpiry);
    // A moved-from std::function is left valid but unspecified, so it is emptied explicitly.
    entry.onExpiry = nullptr;
    entry.heapIndex = NOT_IN_HEAP;
    // A handle kept by the time-out's starter no longer names the slot's next use.
    ++entry.generation;
    freeSlots.push_back(slot);
    const std::uint32_t last = heap.back();
    heap.pop_back();
    // The last entry fills the hole. It may be earlier than its new parent or later than its
    // children, so both sifts run. siftDown reads its position again because siftUp may have moved
    // it.
    if (heapIndex < heap.size()) {
        place(heapIndex, last);
        siftUp(heapIndex);
        siftDown(slots[last].heapIndex);
    }
    return onExpiry;
}

void DeadlineTable::place(std::uint32_t heapIndex, std::uint32_t slot) noexcept
{
    heap[heapIndex] = slot;
    slots[slot].heapIndex = heapIndex;
}

void DeadlineTable::siftUp(std::uint32_t heapIndex) noexcept
{
    while (heapIndex > 0) {
        const std::uint32_t parent = (heapIndex - 1) / 2;
        if (!earlier(heapIndex, parent)) {
            return;
        }
        const std::uint32_t moved = heap[parent];
        place(parent, heap[heapIndex]);
        place(heapIndex, moved);
        heapIndex = parent;
    }
}

void DeadlineTable::siftDown(std::uint32_t heapIndex) noexcept
{
    for (;;) {
        std::uint32_t first = heapIndex;
        // The children of index i are 2i+1 and 2i+2; for example, index 1 has children 3 and 4.
        // Equal deadlines do not swap, so the sift stops.
        for (const std::uint32_t child : {2 * heapIndex + 1, 2 * heapIndex + 2}) {
            if (child < heap.size() && earlier(child, first)) {
                first = child;
            }
        }
        if (first == heapIndex) {
            return;
        }
        const std::uint32_t moved = heap[first];
        place(first, heap[heapIndex]);
        place(heapIndex, moved);
        heapIndex = first;
    }
}
