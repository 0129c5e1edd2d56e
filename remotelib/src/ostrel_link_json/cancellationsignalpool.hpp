#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>

// Cancellation signals for the session's time-out tasks. A signal is in use
// from acquire until its task has ended and it is released; the list grows to
// the largest number of tasks alive at once and is reused afterwards. The free
// signals are kept apart, so that a session with thousands of running
// time-outs finds one without walking the others. Signals are not thread-safe:
// every use of one happens under the pool's lock.
class CancellationSignalPool {
public:
    using Binder = std::function<void(boost::asio::cancellation_signal&)>;

    // Hands a free signal, or a new one when every signal is in use, to bind,
    // which attaches the task's handler to it. A bind that throws leaves the
    // signal free, with no handler.
    void acquire(const Binder& bind);
    // Detaches the signal's handler and makes the signal free again; never
    // allocates.
    void release(boost::asio::cancellation_signal& signal) noexcept;
    // Emits on every signal that has a handler attached.
    void emitAll(boost::asio::cancellation_type type);
    std::size_t size() const;

private:
    mutable std::mutex mutex;
    std::list<boost::asio::cancellation_signal> signals;
    std::vector<boost::asio::cancellation_signal*> freeSignals;
};
