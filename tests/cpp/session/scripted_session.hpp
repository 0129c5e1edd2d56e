#pragma once

// A connected session over the fake transport whose requests are answered by
// path, as a workstation would answer them.

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "fake_transport.hpp"
#include "support/json_test_helpers.hpp"

// The answers to requests by their "do" path: a reply text, in which a
// "request_id" member takes the request's id, and the binary and then the text
// messages that follow the reply. Requests to other paths go unanswered. Every
// request is recorded.
class ScriptedReplies {
public:
    // An empty reply text answers nothing.
    void answer(std::string path, std::string_view replyText, std::vector<std::string> binaryAfter = {},
                std::vector<std::string> textsAfter = {})
    {
        Answer scripted{replyText.empty() ? std::nullopt : std::optional(JsonTest::parse(replyText).as_object()),
                        std::move(binaryAfter), std::move(textsAfter)};
        std::lock_guard lock(mutex);
        answers.insert_or_assign(std::move(path), std::move(scripted));
    }

    void install(FakeScript& script)
    {
        script.responder = [this](FakeTransport& transport, const boost::json::object& request) {
            // Recorded before its answer can be taken, and handed over in the
            // same step for requestsTo: a test that finds the request there
            // and then settles the transport has its answer taken.
            const std::lock_guard handing(handingOver);
            requests.add(request);
            std::optional<Answer> scripted;
            {
                std::lock_guard lock(mutex);
                const auto found = answers.find(std::string(request.at("do").as_string()));
                if (found != answers.end()) {
                    scripted = found->second;
                }
            }
            if (!scripted) {
                return;
            }
            if (scripted->reply) {
                auto reply = *scripted->reply;
                if (reply.contains("request_id")) {
                    reply["request_id"] = request.at("request_id");
                }
                transport.deliverText(boost::json::serialize(reply));
            }
            for (auto& bytes : scripted->binaryAfter) {
                transport.deliverBinary(std::move(bytes));
            }
            for (auto& text : scripted->textsAfter) {
                transport.deliverText(std::move(text));
            }
        };
    }

    // The requests to a path received so far.
    std::vector<boost::json::object> requestsTo(std::string_view path) const
    {
        const std::lock_guard handing(handingOver);
        return recordedRequestsTo(requests, path);
    }

    Recorder<boost::json::object> requests;

private:
    struct Answer {
        std::optional<boost::json::object> reply;
        std::vector<std::string> binaryAfter;
        std::vector<std::string> textsAfter;
    };

    std::mutex mutex;
    std::map<std::string, Answer, std::less<>> answers;
    // Held by the responder from a request's record until its answer is handed to the transport.
    mutable std::mutex handingOver;
};

// Its time-outs wait for the test's clock, so a blocking call that no reply
// ends would never return: a watchdog cancels what still waits after a few
// seconds, or after the guard of a test whose own work takes longer on a
// loaded machine, and the test fails instead of hanging.
struct ScriptedSession {
    // Seconds for a test that does little of its own.
    static constexpr std::chrono::seconds HANG_GUARD{5};

    explicit ScriptedSession(FakeScript script = {}, std::chrono::seconds guard = HANG_GUARD) : hangGuard(guard)
    {
        world->script = std::move(script);
        replies.install(world->script);
        EXPECT_EQ(session->connect(), ErrorObject{});
    }

    // Answers requests to one path with the reply text.
    ScriptedSession(std::string path, std::string_view replyText) : ScriptedSession()
    {
        replies.answer(std::move(path), replyText);
    }

    FakeTransport& transport() { return world->transport(); }

    ScriptedReplies replies;
    std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
    std::unique_ptr<LinkJsonSession> session = makeFakeSession(world);

private:
    std::chrono::seconds hangGuard;
    std::jthread watchdog{[this](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any stopped;
        std::unique_lock lock(mutex);
        stopped.wait_for(lock, stop, hangGuard, [] { return false; });
        if (!stop.stop_requested()) {
            ADD_FAILURE() << "the test did not end in time";
            session->cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
        }
    }};
};

// The result of an operation run on another thread; a run that does not end in
// time is cancelled, so that the test fails instead of hanging.
template <class T>
T resultWithin(std::future<T>& running, LinkJsonSession& session)
{
    if (running.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "the operation did not end in time";
        session.cancelPendingOperations(LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
    }
    return running.get();
}
