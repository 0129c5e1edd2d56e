#include "name_resolution.hpp"

#include <cstdint>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/system/errc.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "ostrel_link_json/call_interruption.hpp"
#include "ostrel_link_json/process_local_mutex.hpp"

namespace asio = boost::asio;

struct NameResolution::Lookup {
    std::mutex mutex;
    std::condition_variable endedChanged;
    // Guarded by mutex.
    bool ended = false;
    boost::system::error_code resolveError;
    Results endpoints;
    // One entry per caller, empty while it asks for no call.
    std::list<std::function<void()>> endCallbacks;
    // Guarded by the registry's mutex: the callers that wait, and whether the
    // registry of the process that started it lists the lookup as running.
    std::size_t callers = 0;
    bool running = false;
    const std::uint64_t generation = OwningProcess::currentGeneration();
};

namespace {

// A host and a family: lookups are shared whatever the port.
using Key = std::pair<std::string, NameResolution::Family>;

// The lookups that run in this process. A child of fork() has none of its
// parent's resolving threads: it starts with an empty registry.
struct Registry {
    ProcessLocalMutex mutex;
    // Guarded by mutex.
    std::uint64_t generation = OwningProcess::currentGeneration();
    std::map<Key, std::shared_ptr<NameResolution::Lookup>> running;
    std::size_t leftRunning = 0;

    // The registry of the calling process; call with mutex held.
    void forCurrentProcess()
    {
        if (const auto now = OwningProcess::currentGeneration(); generation != now) {
            generation = now;
            running.clear();
            leftRunning = 0;
        }
    }

    // Whether the lookup's thread runs in this process and the registry counts it.
    bool counts(const NameResolution::Lookup& lookup) const
    {
        return lookup.running && lookup.generation == generation;
    }
};

// Made as the library is loaded: made by a first resolution as another thread
// forks, it would be left half made in the child.
Registry registry;

void finish(NameResolution::Lookup& lookup, boost::system::error_code error, NameResolution::Results results)
{
    {
        const std::lock_guard lock(lookup.mutex);
        lookup.ended = true;
        lookup.resolveError = error;
        lookup.endpoints = std::move(results);
        // Under the lock, so that detach waits for them.
        for (auto& onEnd : lookup.endCallbacks) {
            if (onEnd) {
                std::exchange(onEnd, nullptr)();
            }
        }
    }
    lookup.endedChanged.notify_all();
}

// Takes an ended lookup out of the registry, so that later callers start anew.
void unregister(const Key& key, NameResolution::Lookup& lookup)
{
    const std::lock_guard lock(registry.mutex);
    registry.forCurrentProcess();
    if (!registry.counts(lookup)) {
        return;
    }
    lookup.running = false;
    if (lookup.callers == 0) {
        --registry.leftRunning;
    }
    const auto found = registry.running.find(key);
    if (found != registry.running.end() && found->second.get() == &lookup) {
        registry.running.erase(found);
    }
}

// The system's resolution of host and port (either may be empty), on the calling thread.
NameResolution::Results resolveNow(const std::string& host, const std::string& port, NameResolution::Family family,
                                   asio::ip::tcp::resolver::flags flags, boost::system::error_code& error)
{
    // The context only serves the resolver object.
    asio::io_context context(1);
    asio::ip::tcp::resolver resolver(context);
    const auto results = family == NameResolution::Family::IPV4
                             ? resolver.resolve(asio::ip::tcp::v4(), host, port, flags, error)
                             : resolver.resolve(host, port, flags, error);
    return NameResolution::Results(results.begin(), results.end());
}

void resolve(const Key& key, NameResolution::Lookup& lookup)
{
    boost::system::error_code error;
    NameResolution::Results results = resolveNow(key.first, "", key.second, {}, error);
    unregister(key, lookup);
    finish(lookup, error, std::move(results));
}

// A resolution that has ended as it began: it needed no thread.
std::shared_ptr<NameResolution::Lookup> endedLookup(boost::system::error_code error, NameResolution::Results results)
{
    const auto lookup = std::make_shared<NameResolution::Lookup>();
    finish(*lookup, error, std::move(results));
    return lookup;
}

} // namespace

NameResolution::NameResolution(std::shared_ptr<Lookup> lookup, std::uint16_t port)
    : lookup(std::move(lookup)), port(port)
{
    const std::lock_guard lock(this->lookup->mutex);
    endCallback = this->lookup->endCallbacks.emplace(this->lookup->endCallbacks.end());
}

std::unique_ptr<NameResolution> NameResolution::start(std::string host, std::string port, Family family)
{
    // The port first, as the resolver takes it: a number, or a name that the
    // system's services give, which no name server is asked for; a port it
    // does not know fails the resolution at once, before the host is looked up.
    // Asked for with IPv4's loopback address alone: one address, nothing to sort.
    std::uint16_t portNumber = 0;
    if (!port.empty()) {
        boost::system::error_code error;
        const auto local = resolveNow("", port, Family::IPV4, {}, error);
        if (error || local.empty()) {
            return std::unique_ptr<NameResolution>(new NameResolution(endedLookup(error, {}), 0));
        }
        portNumber = local.front().port();
    }
    // An address, or no host (the loopback addresses), asks no name server: it
    // is resolved at once, without a thread.
    boost::system::error_code notAnAddress;
    asio::ip::make_address(host, notAnAddress);
    if (!notAnAddress || host.empty()) {
        boost::system::error_code error;
        auto results = resolveNow(host, port, family, notAnAddress ? asio::ip::tcp::resolver::flags{}
                                                                   : asio::ip::tcp::resolver::numeric_host,
                                  error);
        return std::unique_ptr<NameResolution>(new NameResolution(endedLookup(error, std::move(results)), portNumber));
    }
    Key key(std::move(host), family);
    std::shared_ptr<Lookup> lookup;
    bool refused = false;
    bool started = false;
    {
        const std::lock_guard lock(registry.mutex);
        registry.forCurrentProcess();
        if (const auto found = registry.running.find(key); found != registry.running.end()) {
            lookup = found->second;
            if (lookup->callers++ == 0) {
                --registry.leftRunning;
            }
        } else {
            lookup = std::make_shared<Lookup>();
            refused = registry.leftRunning >= MAX_LEFT_RUNNING;
            if (!refused) {
                lookup->callers = 1;
                lookup->running = true;
                registry.running.emplace(key, lookup);
                started = true;
            }
        }
    }
    std::unique_ptr<NameResolution> resolution(new NameResolution(lookup, portNumber));
    if (refused) {
        finish(*lookup, boost::system::errc::make_error_code(boost::system::errc::resource_unavailable_try_again), {});
        return resolution;
    }
    if (!started) {
        return resolution;
    }
    try {
        std::thread([key, lookup] { resolve(key, *lookup); }).detach();
    } catch (const std::system_error& failure) {
        // Those who joined meanwhile learn the failure as a resolver's.
        unregister(key, *lookup);
        finish(*lookup, boost::system::error_code(failure.code()), {});
    }
    return resolution;
}

NameResolution::~NameResolution()
{
    detach();
    {
        const std::lock_guard lock(lookup->mutex);
        lookup->endCallbacks.erase(endCallback);
    }
    const std::lock_guard lock(registry.mutex);
    registry.forCurrentProcess();
    if (registry.counts(*lookup) && --lookup->callers == 0) {
        ++registry.leftRunning;
    }
}

bool NameResolution::waitUntil(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(lookup->mutex);
    const auto over = [this] { return lookup->ended || waitStopped; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
        lookup->endedChanged.wait(lock, over);
    } else {
        lookup->endedChanged.wait_until(lock, deadline, over);
    }
    return lookup->ended && !waitStopped;
}

void NameResolution::stopWaiting() noexcept
{
    {
        const std::lock_guard lock(lookup->mutex);
        waitStopped = true;
    }
    // Every caller of the lookup waits on the one condition; the others wait on.
    lookup->endedChanged.notify_all();
}

bool NameResolution::waitStoppedByCaller() const
{
    const std::lock_guard lock(lookup->mutex);
    return waitStopped;
}

NameResolution::Wait NameResolution::awaitUntil(std::chrono::steady_clock::time_point deadline)
{
    bool ended = false;
    const bool interrupted = CallInterruption::awaitOrGiveUp([&](CallInterruption::Slice slice) {
        const auto now = std::chrono::steady_clock::now();
        const auto until = slice && *slice < deadline - now ? now + *slice : deadline;
        ended = waitUntil(until);
        return ended || until == deadline || waitStoppedByCaller();
    });
    if (interrupted || waitStoppedByCaller()) {
        return Wait::INTERRUPTED;
    }
    return ended ? Wait::ENDED : Wait::TIMED_OUT;
}

bool NameResolution::hasEnded() const
{
    const std::lock_guard lock(lookup->mutex);
    return lookup->ended;
}

boost::system::error_code NameResolution::error() const
{
    const std::lock_guard lock(lookup->mutex);
    return lookup->resolveError;
}

NameResolution::Results NameResolution::results() const
{
    Results endpoints;
    {
        const std::lock_guard lock(lookup->mutex);
        endpoints = lookup->endpoints;
    }
    for (auto& endpoint : endpoints) {
        endpoint.port(port);
    }
    return endpoints;
}

void NameResolution::notifyOnEnd(std::function<void()> onEnd)
{
    const std::lock_guard lock(lookup->mutex);
    if (lookup->ended) {
        onEnd();
        return;
    }
    *endCallback = std::move(onEnd);
}

void NameResolution::detach()
{
    std::function<void()> dropped;
    const std::lock_guard lock(lookup->mutex);
    dropped = std::exchange(*endCallback, nullptr);
}
