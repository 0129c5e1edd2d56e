#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

// One resolution of a host and port by the system's resolver, which its caller
// may stop waiting for. The resolver cannot be cancelled and keeps to limits of
// its own (seconds per try, several tries): it runs on a thread of its own,
// which ends when the resolver returns and shares nothing with the caller but
// this object.
//
// Thread safety: every member may be called from any thread.
class NameResolution {
public:
    using Results = boost::asio::ip::tcp::resolver::results_type;

    // Resolves on a new thread; throws std::system_error when none can be started.
    static std::shared_ptr<NameResolution> start(std::string host, std::string port);

    // Waits until the resolution has ended or `deadline` has passed (the
    // latest time point: until it has ended); true when it ended.
    bool waitUntil(std::chrono::steady_clock::time_point deadline);
    bool hasEnded() const;
    // Once ended: the resolver's error, and its results.
    boost::system::error_code error() const;
    Results results() const;

    // Calls `onEnd` on the resolving thread when the resolution ends, or at
    // once when it has; at most one, replacing one set before. Until detach
    // returns, so that `onEnd` may touch what lives only until then.
    void notifyOnEnd(std::function<void()> onEnd);
    // Drops the `onEnd` not yet called; after it returns, none runs.
    void detach();

    NameResolution() = default;
    NameResolution(const NameResolution&) = delete;
    NameResolution& operator=(const NameResolution&) = delete;

private:
    void resolve(const std::string& host, const std::string& port);

    mutable std::mutex mutex;
    std::condition_variable endedChanged;
    // Guarded by mutex.
    bool ended = false;
    boost::system::error_code resolveError;
    Results endpoints;
    std::function<void()> endCallback;
};
