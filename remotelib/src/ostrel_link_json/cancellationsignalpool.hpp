#pragma once

#include <cstddef>
#include <list>
#include <mutex>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>

// Cancellation signals for the session's time-out tasks. A signal is free when
// no handler is attached to it; the list grows to the largest number of tasks
// alive at once and is reused afterwards.
class CancellationSignalPool {
public:
    // The first free signal, or a new one when every signal is in use.
    boost::asio::cancellation_signal& acquire();
    // Emits on every signal that has a handler attached.
    void emitAll(boost::asio::cancellation_type type);
    std::size_t size() const;

private:
    mutable std::mutex mutex;
    std::list<boost::asio::cancellation_signal> signals;
};
