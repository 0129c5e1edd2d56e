#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

// One caller's wait for the resolution of a host and port by the system's
// resolver, which the caller may stop waiting for. The port (a number, or a
// name of the system's services) asks no name server: it is resolved at once,
// and a host given as an address too. The host's lookup may ask one; it cannot
// be cancelled and keeps to limits of its own (seconds per try, several
// tries): it runs on a thread of its own, which ends when the resolver
// returns. Callers that ask for the same host and family while one runs share
// it, whatever their ports, so that a name that takes long holds one thread
// however often and on however many ports it is asked for. The lookups whose
// callers all gave up are bounded (MAX_LEFT_RUNNING, so many names): past that,
// a lookup of yet another name fails at once, as one whose thread cannot be
// made does, with the error for an unavailable resource; a lookup of a name
// that runs still joins it.
//
// Thread safety: every member may be called from any thread.
class NameResolution {
public:
    // The endpoints found, in the resolver's order.
    using Results = std::vector<boost::asio::ip::tcp::endpoint>;

    enum class Family { ANY, IPV4 };

    // How many lookups (of so many names) may run on after all their callers have gone.
    static constexpr std::size_t MAX_LEFT_RUNNING = 8;

    // Joins the lookup of the host that runs, or starts one; throws nothing
    // but std::bad_alloc.
    static std::unique_ptr<NameResolution> start(std::string host, std::string port, Family family = Family::ANY);

    // Waits until the resolution has ended or `deadline` has passed (the
    // latest time point: until it has ended); true when it ended.
    bool waitUntil(std::chrono::steady_clock::time_point deadline);
    // How a wait of the calling thread for the resolution ended.
    enum class Wait { ENDED, TIMED_OUT, INTERRUPTED };
    // waitUntil as an interruptible wait of the calling thread
    // (CallInterruption): one interrupted, also as the resolution ends, stops
    // waiting at once; so does one after stopWaiting.
    Wait awaitUntil(std::chrono::steady_clock::time_point deadline);
    // Ends this caller's waits, now and later, as INTERRUPTED; from any thread.
    // The lookup goes on.
    void stopWaiting() noexcept;
    bool hasEnded() const;
    bool waitStoppedByCaller() const;
    // Once ended: the resolver's error, and the host's endpoints with the port.
    boost::system::error_code error() const;
    Results results() const;

    // Calls `onEnd` on the resolving thread when the resolution ends, or at
    // once when it has; at most one, replacing one set before. Until detach
    // returns, so that `onEnd` may touch what lives only until then.
    void notifyOnEnd(std::function<void()> onEnd);
    // Drops the `onEnd` not yet called; after it returns, none runs.
    void detach();

    // Gives up the wait: the lookup runs on for the other callers, or, if
    // none is left, to its end.
    ~NameResolution();
    NameResolution(const NameResolution&) = delete;
    NameResolution& operator=(const NameResolution&) = delete;

    // What the callers of one resolution and its thread share.
    struct Lookup;

private:
    NameResolution(std::shared_ptr<Lookup> lookup, std::uint16_t port);

    std::shared_ptr<Lookup> lookup;
    // The caller's port, which the lookup's endpoints get.
    const std::uint16_t port;
    // This caller's entry among the lookup's end callbacks; guarded by the lookup's mutex.
    std::list<std::function<void()>>::iterator endCallback;
    // Whether stopWaiting was called; guarded by the lookup's mutex.
    bool waitStopped = false;
};
