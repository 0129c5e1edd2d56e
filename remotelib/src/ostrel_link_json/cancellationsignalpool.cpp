#include "cancellationsignalpool.hpp"

void CancellationSignalPool::acquire(const Binder& bind)
{
    std::lock_guard lock(mutex);
    if (freeSignals.empty()) {
        bind(signals.emplace_back());
        return;
    }
    boost::asio::cancellation_signal& signal = *freeSignals.back();
    freeSignals.pop_back();
    bind(signal);
}

void CancellationSignalPool::release(boost::asio::cancellation_signal& signal)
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
