/*
 * Replaces every plain global allocation and release form so that, while a probe lives, the bytes
 * requested through operator new on its thread are summed. Array and nothrow forms forward to the
 * plain operator new, so they are counted too. Every release form hands memory to free. A probe's
 * constructor resets and starts the count, and bytes reads it.
 */
#include "allocation_probe.hpp"

#include <cstdlib>
#include <new>

namespace {

thread_local bool counting = false;
thread_local std::size_t counted = 0;

} // namespace

// Every plain form is replaced, so that each allocation and its release meet
// in the same pair (a sanitizer checks that they do).
void* operator new(std::size_t size)
{
    if (counting) {
        // The requested size is counted, not what malloc actually reserves.
        counted += size;
    }
    // A zero-byte request asks malloc for one byte, because malloc(0) may return null and that
    // would wrongly throw.
    if (void* memory = std::malloc(size != 0 ? size : 1)) {
        return memory;
    }
    throw std::bad_alloc();
}

void* operator new[](std::size_t size)
{
    return ::operator new(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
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
    std::free(memory);
}

void operator delete[](void* memory) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}

void operator delete[](void* memory, std::size_t) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, const std::nothrow_t&) noexcept
{
    std::free(memory);
}

void operator delete[](void* memory, const std::nothrow_t&) noexcept
{
    std::free(memory);
}

namespace DatasetTest {

AllocationProbe::AllocationProbe()
{
    // The count is reset before counting starts, so a probe reports only its own lifetime.
    counted = 0;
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

} // namespace DatasetTest
