#include "name_resolution.hpp"

#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>

namespace asio = boost::asio;

std::shared_ptr<NameResolution> NameResolution::start(std::string host, std::string port)
{
    auto resolution = std::make_shared<NameResolution>();
    std::thread([resolution, host = std::move(host), port = std::move(port)] {
        resolution->resolve(host, port);
    }).detach();
    return resolution;
}

void NameResolution::resolve(const std::string& host, const std::string& port)
{
    // A synchronous resolution runs on the calling thread; the context only serves the resolver object.
    asio::io_context context(1);
    asio::ip::tcp::resolver resolver(context);
    boost::system::error_code error;
    Results results = resolver.resolve(host, port, error);
    std::function<void()> onEnd;
    {
        const std::lock_guard lock(mutex);
        ended = true;
        resolveError = error;
        endpoints = std::move(results);
        onEnd = std::move(endCallback);
        // Under the lock, so that detach waits for it.
        if (onEnd) {
            onEnd();
        }
    }
    endedChanged.notify_all();
}

bool NameResolution::waitUntil(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(mutex);
    if (deadline == std::chrono::steady_clock::time_point::max()) {
        endedChanged.wait(lock, [this] { return ended; });
        return true;
    }
    return endedChanged.wait_until(lock, deadline, [this] { return ended; });
}

bool NameResolution::hasEnded() const
{
    const std::lock_guard lock(mutex);
    return ended;
}

boost::system::error_code NameResolution::error() const
{
    const std::lock_guard lock(mutex);
    return resolveError;
}

NameResolution::Results NameResolution::results() const
{
    const std::lock_guard lock(mutex);
    return endpoints;
}

void NameResolution::notifyOnEnd(std::function<void()> onEnd)
{
    const std::lock_guard lock(mutex);
    if (ended) {
        onEnd();
        return;
    }
    endCallback = std::move(onEnd);
}

void NameResolution::detach()
{
    std::function<void()> dropped;
    const std::lock_guard lock(mutex);
    dropped = std::move(endCallback);
}
