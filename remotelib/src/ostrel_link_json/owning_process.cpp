#include "owning_process.hpp"

#include <atomic>

#include <pthread.h>
#include <unistd.h>

namespace {

// Counted in the child of every fork; a child starts from its parent's count.
std::atomic<std::uint64_t> forkGeneration{0};

// Runs in the child as fork returns there, with only the forking thread alive.
void countFork() noexcept
{
    forkGeneration.fetch_add(1, std::memory_order_relaxed);
}

// Registered as the library is loaded, before any object of it exists.
[[maybe_unused]] const int forkHandlerRegistered = pthread_atfork(nullptr, nullptr, &countFork);

} // namespace

OwningProcess::OwningProcess() noexcept : pid(getpid()), generation(currentGeneration()) {}

bool OwningProcess::isCurrent() const noexcept
{
    return generation == currentGeneration();
}

std::uint64_t OwningProcess::currentGeneration() noexcept
{
    return forkGeneration.load(std::memory_order_relaxed);
}
