#include "cancellationsignalpool.hpp"

boost::asio::cancellation_signal& CancellationSignalPool::acquire()
{
    std::lock_guard lock(mutex);
    for (auto& signal : signals) {
        if (!signal.slot().has_handler()) {
            return signal;
        }
    }
    return signals.emplace_back();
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
