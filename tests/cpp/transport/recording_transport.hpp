#pragma once

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel_link_json/link_ll_session.hpp"
#include "ostrel_link_json/link_ll_session_timings.hpp"

using namespace std::chrono_literals;
using Flags = OstrelLinkConnectionFlags;
using ServiceStatus = OstrelLinkServiceStatusEnum;
using ConnectionStatus = OstrelLinkConnectionStatusEnum;

// Readable failure messages: the numbers, not the bytes.
inline void PrintTo(ServiceStatus status, std::ostream* os)
{
    *os << "service status " << static_cast<int>(status);
}
inline void PrintTo(ConnectionStatus status, std::ostream* os)
{
    *os << (status == ConnectionStatus::CONNECTED ? "CONNECTED" : "DISCONNECTED");
}

inline int flagBits(std::initializer_list<Flags> flags)
{
    int bits = 0;
    for (const auto flag : flags) {
        bits |= static_cast<int>(flag);
    }
    return bits;
}

// Short enough that no test waits long, long enough for a slow (sanitized) build.
// No ping goes out within a test that does not shorten the tick: a peer that a
// test lets read nothing for a while would be lost twelve ticks later.
inline LinkLlSessionTimings shortTimings()
{
    return {.keepAliveTick = 60s, .upgradeTimeout = 2s, .closeTimeout = 2s};
}

struct TransportParameters {
    std::string hostname = "127.0.0.1";
    std::string port{};
    int flags = 0;
    std::string user{};
    std::string password{};
    LinkLlSessionTimings timings = shortTimings();
};

// A transport made by the factory, with callbacks that record what arrives on
// the I/O thread. Every wait is bounded; it stops and destroys the transport.
class RecordingTransport {
public:
    explicit RecordingTransport(const TransportParameters& parameters)
        : factory(makeLinkLlSessionFactory(parameters.hostname, parameters.port, parameters.flags, parameters.user,
                                           parameters.password)),
          session(factory->createSession())
    {
        setLinkLlSessionTimings(*session, parameters.timings);
        session->setTextMessageCallback([this](std::string&& message) { record(texts, std::move(message)); });
        session->setBinaryMessageCallback([this](std::string&& message) { record(binaries, std::move(message)); });
        session->setConnectionStatusCallback([this](ConnectionStatus status) {
            std::lock_guard lock(mutex);
            statuses.push_back(status);
            statusThreads.push_back(std::this_thread::get_id());
            changed.notify_all();
        });
    }

    ~RecordingTransport()
    {
        session->stop();
        factory->destroySession(session);
    }

    AbstractLinkLlSession* operator->() const { return session; }
    AbstractLinkLlSession& operator*() const { return *session; }

    // start() and its outcome; a missing outcome fails the test.
    ServiceStatus connect(std::chrono::milliseconds bound = 10s)
    {
        auto outcome = session->start();
        if (outcome.wait_for(bound) != std::future_status::ready) {
            ADD_FAILURE() << "no connection outcome within " << bound.count() << " ms";
            return ServiceStatus::SERVICE_ALREADY_STARTED;
        }
        return outcome.get();
    }

    bool waitForTexts(std::size_t count, std::chrono::milliseconds bound = 5s) { return waitFor(texts, count, bound); }
    bool waitForBinaries(std::size_t count, std::chrono::milliseconds bound = 5s)
    {
        return waitFor(binaries, count, bound);
    }
    bool waitForStatuses(std::size_t count, std::chrono::milliseconds bound = 5s)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, bound, [&] { return statuses.size() >= count; });
    }

    std::vector<std::string> receivedTexts() const { return copy(texts); }
    std::vector<std::string> receivedBinaries() const { return copy(binaries); }
    std::vector<ConnectionStatus> reportedStatuses() const
    {
        std::lock_guard lock(mutex);
        return statuses;
    }
    std::vector<std::thread::id> statusCallbackThreads() const
    {
        std::lock_guard lock(mutex);
        return statusThreads;
    }

    // Binary messages from the next start on go into sinks that take at most
    // `pieceLimit` bytes at a time; `takes(n)` tells whether the n-th binary
    // message (counted from 0) goes into a sink or to the binary callback.
    void sinkBinaries(std::size_t pieceLimit, std::function<bool(std::size_t)> takes)
    {
        session->setBinarySinkProvider([this, pieceLimit, takes, count = std::size_t{0}]() mutable {
            return takes(count++) ? std::make_shared<RecordingSink>(*this, pieceLimit) : nullptr;
        });
    }
    bool waitForSunk(std::size_t count, std::chrono::milliseconds bound = 5s) { return waitFor(sunk, count, bound); }
    // The messages that went into sinks and were finished.
    std::vector<std::string> sunkBinaries() const { return copy(sunk); }
    // The bytes of the last sink that was begun, finished or not.
    std::string lastSinkBytes() const
    {
        std::lock_guard lock(mutex);
        return lastSink;
    }

    // Replaces the text callback; only while the transport is not started.
    void setTextCallback(AbstractLinkLlSession::MessageCallback callback)
    {
        session->setTextMessageCallback(std::move(callback));
    }
    void recordText(std::string&& message) { record(texts, std::move(message)); }

private:
    class RecordingSink final : public BinaryMessageSink {
    public:
        RecordingSink(RecordingTransport& owner, std::size_t pieceLimit) : owner(owner), pieceLimit(pieceLimit)
        {
            std::lock_guard lock(owner.mutex);
            owner.lastSink.clear();
        }

        std::span<std::byte> prepare(std::size_t limit) override
        {
            EXPECT_GT(limit, 0u);
            const std::size_t size = std::min(limit, pieceLimit);
            bytes.resize(received + size);
            return {reinterpret_cast<std::byte*>(bytes.data()) + received, size};
        }

        void commit(std::size_t size) override
        {
            // Only the new piece is copied, so that a large message costs no more than its bytes.
            std::lock_guard lock(owner.mutex);
            owner.lastSink.append(bytes, received, size);
            received += size;
            bytes.resize(received);
        }

        void finish() override
        {
            EXPECT_FALSE(finished) << "a sink finished twice";
            finished = true;
            owner.record(owner.sunk, std::string(bytes));
        }

    private:
        RecordingTransport& owner;
        const std::size_t pieceLimit;
        std::string bytes;
        std::size_t received = 0;
        bool finished = false;
    };

    void record(std::vector<std::string>& target, std::string&& message)
    {
        std::lock_guard lock(mutex);
        target.push_back(std::move(message));
        changed.notify_all();
    }

    bool waitFor(const std::vector<std::string>& source, std::size_t count, std::chrono::milliseconds bound)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, bound, [&] { return source.size() >= count; });
    }

    std::vector<std::string> copy(const std::vector<std::string>& source) const
    {
        std::lock_guard lock(mutex);
        return source;
    }

    std::unique_ptr<LinkLlSessionAbstractFactory> factory;
    AbstractLinkLlSession* session;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> texts;
    std::vector<std::string> binaries;
    std::vector<std::string> sunk;
    std::string lastSink;
    std::vector<ConnectionStatus> statuses;
    std::vector<std::thread::id> statusThreads;
};
