#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

// Collects what callbacks receive, from any thread.
template <class T>
class Recorder {
public:
    void add(T value)
    {
        std::lock_guard lock(mutex);
        items.push_back(std::move(value));
        changed.notify_all();
    }

    // Waits until at least n items arrived, for at most `bound`.
    bool waitFor(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(5))
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, bound, [&] { return items.size() >= n; });
    }

    std::vector<T> snapshot() const
    {
        std::lock_guard lock(mutex);
        return items;
    }

    std::size_t size() const
    {
        std::lock_guard lock(mutex);
        return items.size();
    }

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<T> items;
};

// The requests recorded so far whose "do" is the path, in their order.
template <class Request>
std::vector<Request> recordedRequestsTo(const Recorder<Request>& requests, std::string_view path)
{
    std::vector<Request> found;
    for (auto& request : requests.snapshot()) {
        if (request.at("do").as_string() == path) {
            found.push_back(std::move(request));
        }
    }
    return found;
}
