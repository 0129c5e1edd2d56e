#include "cancellationsignalpool.hpp"

void CancellationSignalPool::acquire(const Binder& bind)
{
    std::lock_guard lock(mutex);
    if (freeSignals.empty()) {
        // Room for every signal among the free ones, so that handing one back never allocates.
        freeSignals.reserve(signals.size() + 1);
        freeSignals.push_back(&signals.emplace_back());
    }
    boost::asio::cancellation_signal& signal = *freeSignals.back();
    try {
        bind(signal);
    } catch (...) {
        // A wait that failed to start (for want of memory) may leave its
        // handler attached, pointing to a timer that is gone: emitting on it
        // later would cancel that timer.
        signal.slot().clear();
        throw;
    }
    freeSignals.pop_back();
}

void CancellationSignalPool::release(boost::asio::cancellation_signal& signal) noexcept
{
    std::lock_guard lock(mutex);
    signal.slot().clear();
    freeSignals.push_back(&signal);
}

void CancellationSignalPool::emitAll(boost::asio::cancellation_type type)
{
    std::lock_guard lock(mutex);
    for (auto& signal : signals) {
        if (signal.slot().has_handler()) {
            signal.emit(type);
        }
    }
}

std::size_t CancellationSignalPool::size() const
{
    std::lock_guard lock(mutex);
    return signals.size();
}
