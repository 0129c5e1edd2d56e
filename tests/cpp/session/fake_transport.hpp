#pragma once

// A scripted transport for the link session: its own I/O thread delivers
// messages and status changes, as the real transport's thread does.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "ostrel_link_json/link_json_session.hpp"
#include "ostrel_link_json/link_ll_session.hpp"
#include "ostrel_link_json/tls_types.hpp"
#include "manual_clock.hpp"
#include "recorder.hpp"
#include "session_test_access.hpp"

// Runs posted work on one thread, in order.
class FakeIoThread {
public:
    ~FakeIoThread() { stop(); }

    void start()
    {
        std::lock_guard lock(mutex);
        if (thread.joinable()) {
            return;
        }
        stopping = false;
        thread = std::thread([this] { run(); });
    }

    void post(std::function<void()> work)
    {
        std::lock_guard lock(mutex);
        queue.push_back(std::move(work));
        wake.notify_all();
    }

    // Runs work on the thread and waits until it, and everything posted before it, is done.
    void runAndWait(std::function<void()> work)
    {
        if (!running()) {
            work();
            return;
        }
        std::promise<void> done;
        auto finished = done.get_future();
        post([&] {
            work();
            done.set_value();
        });
        finished.wait();
    }

    void stop()
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            wake.notify_all();
        }
        if (thread.joinable()) {
            thread.join();
        }
    }

private:
    bool running()
    {
        std::lock_guard lock(mutex);
        return thread.joinable() && !stopping;
    }

    void run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stopping || !queue.empty(); });
            if (queue.empty()) {
                return;
            }
            auto work = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            work();
            lock.lock();
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    std::thread thread;
};

class FakeTls final : public AbstractLinkLlSslImpl {
public:
    void setTlsConfiguration(const TlsConfiguration& configuration) override { received = configuration; }
    const TlsVerificationResult& getLastVerificationResult() const override { return verification; }

    std::optional<TlsConfiguration> received;
    TlsVerificationResult verification;
};

class FakeTransport;

// How the next transports behave.
struct FakeScript {
    std::string host = "127.0.0.1";
    std::string port = "1994";
    OstrelLinkServiceStatusEnum startStatus = OstrelLinkServiceStatusEnum::SERVICE_RUNNING;
    bool acceptSends = true;
    bool withTls = false;
    TlsVerificationResult verification;
    // Called on the sending thread with each accepted request.
    std::function<void(FakeTransport&, const boost::json::object&)> responder;
    // What the line shows of the message of a ticket (the sends counted from 1
    // on each transport), on the thread that looks; none when not given.
    std::function<std::optional<LineReading>(SendTicket)> line;
    // The send, counted from 1 on each transport, that fails; 0: none. It is
    // refused, or taken and followed by the loss of the connection.
    int failingSend = 0;
    bool failingSendLosesTheConnection = false;
    // A binary message that a sink takes goes into it in pieces of at most this
    // many bytes, an odd number so that doubles are split; 0: every binary
    // message goes whole to the binary message callback, as from a transport
    // without sinks.
    std::size_t binaryPiece = 7;
    // The requests that the responder leaves unanswered still wait in the
    // transport's queue, so that the session may take them back.
    bool unansweredWaitInQueue = false;
    // Called on the session's thread as it takes a request back, before the
    // request's end is told: what comes meanwhile comes between the two.
    std::function<void(SendTicket)> onWithdraw;
};

class FakeTransport final : public AbstractLinkLlSession {
public:
    explicit FakeTransport(FakeScript script)
        : AbstractLinkLlSession(script.host, script.port, 0, "", ""), script(std::move(script))
    {
        tls.verification = this->script.verification;
    }

    ~FakeTransport() override { io.stop(); }

    std::future<OstrelLinkServiceStatusEnum> start() override
    {
        ++startCalls;
        timeoutAtStart = timeout;
        tlsBeforeStart = tls.received;
        auto result = std::make_shared<std::promise<OstrelLinkServiceStatusEnum>>();
        io.start();
        io.post([this, result] {
            if (script.startStatus == OstrelLinkServiceStatusEnum::SERVICE_RUNNING) {
                status = OstrelLinkConnectionStatusEnum::CONNECTED;
            }
            result->set_value(script.startStatus);
        });
        return result->get_future();
    }

    OstrelLinkServiceStatusEnum connect() override { return start().get(); }

    void stop() override
    {
        ++stopCalls;
        io.runAndWait([this] {
            if (status == OstrelLinkConnectionStatusEnum::CONNECTED) {
                reportStatus(OstrelLinkConnectionStatusEnum::DISCONNECTED);
            }
        });
        io.stop();
    }

    SendTicket send(const std::string& message) override
    {
        {
            std::lock_guard lock(sentMutex);
            sent.push_back(message);
        }
        const auto ticket = static_cast<SendTicket>(++sends);
        if (ticket == static_cast<SendTicket>(script.failingSend)) {
            if (!script.failingSendLosesTheConnection) {
                return 0;
            }
            loseConnection();
            return ticket;
        }
        if (!script.acceptSends || status != OstrelLinkConnectionStatusEnum::CONNECTED) {
            return 0;
        }
        if (script.responder) {
            script.responder(*this, boost::json::parse(message).as_object());
        }
        return ticket;
    }

    // Every request has left by the time send returns, unless the script
    // keeps those unanswered in the queue; the session's takings back are
    // noted, in their order.
    bool withdraw(SendTicket ticket) override
    {
        {
            std::lock_guard lock(sentMutex);
            withdrawn.push_back(ticket);
        }
        if (script.onWithdraw) {
            script.onWithdraw(ticket);
        }
        return script.unansweredWaitInQueue;
    }

    std::vector<SendTicket> withdrawnTickets()
    {
        std::lock_guard lock(sentMutex);
        return withdrawn;
    }

    std::optional<LineReading> readLine(SendTicket ticket) override
    {
        return script.line ? script.line(ticket) : std::nullopt;
    }
    bool tellsLine() const override { return script.line != nullptr; }

    void setTextMessageCallback(MessageCallback callback) override { textCallback = std::move(callback); }
    void setBinaryMessageCallback(MessageCallback callback) override { binaryCallback = std::move(callback); }
    void setBinarySinkProvider(BinarySinkProvider provider) override { sinkProvider = std::move(provider); }
    OstrelLinkConnectionStatusEnum getConnectionStatus() override { return status; }
    void setConnectionStatusCallback(const ConnectionStatusCallback& callback) override { statusCallback = callback; }
    AbstractLinkLlSslImpl* getSslImpl() override { return script.withTls ? &tls : nullptr; }

    // Test controls: everything below runs on the I/O thread.
    void deliverText(std::string text)
    {
        io.post([this, text = std::move(text)]() mutable { textCallback(std::move(text)); });
    }
    void deliverBinary(std::string bytes)
    {
        io.post([this, bytes = std::move(bytes)]() mutable {
            if (const auto sink = takingSink()) {
                feed(*sink, bytes);
                sink->finish();
            } else {
                binaryCallback(std::move(bytes));
            }
        });
    }
    // A binary message in two parts: the first now, the rest and the message's
    // end with deliverBinaryRest. A lost connection drops what has begun.
    void deliverBinaryStart(std::string bytes)
    {
        io.post([this, bytes = std::move(bytes)]() mutable {
            partSink = takingSink();
            partBytes = std::move(bytes);
            if (partSink) {
                feed(*partSink, partBytes);
            }
        });
    }
    // More of the message that deliverBinaryStart began, its end still to come.
    void deliverBinaryMore(std::string bytes)
    {
        io.post([this, bytes = std::move(bytes)]() mutable {
            if (partSink) {
                feed(*partSink, bytes);
            } else {
                partBytes += bytes;
            }
        });
    }
    void deliverBinaryRest(std::string bytes)
    {
        io.post([this, bytes = std::move(bytes)]() mutable {
            if (const auto sink = std::exchange(partSink, nullptr)) {
                feed(*sink, bytes);
                sink->finish();
            } else {
                binaryCallback(partBytes + bytes);
            }
        });
    }
    void loseConnection()
    {
        io.post([this] {
            partSink.reset();
            reportStatus(OstrelLinkConnectionStatusEnum::DISCONNECTED);
        });
    }
    // Waits until the I/O thread has handled everything delivered so far, not
    // what the session handed its delivery thread.
    void settle() { io.runAndWait([] {}); }
    // Waits until everything delivered so far has been handled, also what the
    // session hands its delivery thread.
    void drain()
    {
        io.runAndWait([] {});
        if (awaitDeliveries) {
            awaitDeliveries();
        }
    }
    // Runs work on the I/O thread once everything delivered so far has been handled.
    void runOnIoThread(std::function<void()> work)
    {
        drain();
        io.runAndWait(std::move(work));
    }

    std::vector<std::string> sentMessages()
    {
        std::lock_guard lock(sentMutex);
        return sent;
    }

    FakeScript script;
    FakeTls tls;
    // Waits until the session's delivery thread has handled what it was handed.
    std::function<void()> awaitDeliveries;
    std::atomic<int> startCalls{0};
    std::atomic<int> stopCalls{0};
    std::chrono::milliseconds timeoutAtStart{0};
    std::optional<TlsConfiguration> tlsBeforeStart;

private:
    std::shared_ptr<BinaryMessageSink> takingSink()
    {
        return script.binaryPiece != 0 && sinkProvider ? sinkProvider() : nullptr;
    }

    // As the transport does: each piece where the sink says, at most what it asks for.
    void feed(BinaryMessageSink& sink, const std::string& bytes)
    {
        for (std::size_t given = 0; given < bytes.size();) {
            const auto memory = sink.prepare(std::min(script.binaryPiece, bytes.size() - given));
            const std::size_t size = std::min(memory.size(), bytes.size() - given);
            std::memcpy(memory.data(), bytes.data() + given, size);
            sink.commit(size);
            given += size;
        }
    }

    void reportStatus(OstrelLinkConnectionStatusEnum newStatus)
    {
        status = newStatus;
        if (statusCallback) {
            statusCallback(newStatus);
        }
    }

    FakeIoThread io;
    std::atomic<OstrelLinkConnectionStatusEnum> status{OstrelLinkConnectionStatusEnum::DISCONNECTED};
    MessageCallback textCallback;
    MessageCallback binaryCallback;
    BinarySinkProvider sinkProvider;
    std::shared_ptr<BinaryMessageSink> partSink;
    std::string partBytes;
    ConnectionStatusCallback statusCallback;
    std::mutex sentMutex;
    std::vector<std::string> sent;
    std::vector<SendTicket> withdrawn;
    std::atomic<int> sends{0};
};

// Shared by a test and the factory its session owns.
struct FakeWorld {
    FakeScript script;
    // The session's time-outs expire only when the test fires them.
    ManualClock clock;
    bool createNothing = false;
    // Given to each transport (FakeTransport::awaitDeliveries).
    std::function<void()> awaitDeliveries;
    std::vector<FakeTransport*> created;
    int destroyed = 0;
    int stoppedBeforeDestroy = 0;

    // The transport made last; valid until the session destroys it.
    FakeTransport& transport() { return *created.back(); }
};

class FakeTransportFactory final : public LinkLlSessionAbstractFactory {
public:
    explicit FakeTransportFactory(std::shared_ptr<FakeWorld> world) : world(std::move(world)) {}

    AbstractLinkLlSession* createSession() override
    {
        if (world->createNothing) {
            return nullptr;
        }
        world->created.push_back(new FakeTransport(world->script));
        world->created.back()->awaitDeliveries = world->awaitDeliveries;
        return world->created.back();
    }

    void destroySession(AbstractLinkLlSession* session) override
    {
        if (session == nullptr) {
            return;
        }
        auto* transport = static_cast<FakeTransport*>(session);
        ++world->destroyed;
        world->stoppedBeforeDestroy += transport->stopCalls > 0 ? 1 : 0;
        delete transport;
    }

private:
    std::shared_ptr<FakeWorld> world;
};

inline std::unique_ptr<LinkJsonSession> makeFakeSession(const std::shared_ptr<FakeWorld>& world)
{
    auto session = std::make_unique<LinkJsonSession>(std::make_unique<FakeTransportFactory>(world),
                                                     world->clock.timers());
    world->awaitDeliveries = [delivering = session.get()] { LinkJsonSessionTestAccess::awaitDeliveries(*delivering); };
    return session;
}

// Answers every request with {"type":"REPLY","request_id",...,"status":"SUCCESS","echo": the request}.
inline void echoReplies(FakeTransport& transport, const boost::json::object& request)
{
    boost::json::object reply{{"type", "REPLY"}, {"request_id", request.at("request_id")}, {"status", "SUCCESS"}};
    reply["echo"] = request;
    transport.deliverText(boost::json::serialize(reply));
}
