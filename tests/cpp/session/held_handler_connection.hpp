#pragma once

// A connected session whose handlers note what they hear, in one order, and
// whose log handler holds on the message "hold" until the test releases it:
// for the tests of what the handlers' thread delivers beside a handler that
// runs and a call that waits on another thread. The test's thread sets it up
// and drives it; its handlers run on the session's delivery thread.

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "hold_gate.hpp"
#include "ostrel_link_json/events/ostrellinkeventhandler.hpp"
#include "scripted_session.hpp"
#include "support/interruptible_call.hpp"
#include "support/test_job.hpp"

inline std::string logEvent(const std::string& text)
{
    return boost::json::serialize(boost::json::object{
        {"type", "EVENT"},
        {"event", {{"type", "MESSAGE_FROM_SERVER"},
                   {"message", {{"severity", "MESSAGE"}, {"message", text}, {"date_time", "t"}}}}}});
}

// Its log handler notes each message, after handlerPause, and holds on "hold"
// until released; its JOB_DONE handler notes "JOB_DONE" and runs onJobDone;
// its status callback notes the status.
struct HeldHandlerConnection {
    explicit HeldHandlerConnection(std::chrono::seconds hangGuard = ScriptedSession::HANG_GUARD) : s({}, hangGuard)
    {
        s.session->setEventHandler(OstrelLinkEventHandler::makeLogMessageEventHandler(
            [this](LogSeverityEnum, const std::string&, const std::string& message) {
                if (message == "hold") {
                    gate.enter();
                }
                std::this_thread::sleep_for(handlerPause);
                note(message);
            }));
        s.session->setEventHandler(OstrelLinkEventHandler::makeJobDoneEventHandler([this](const JobInfo&) {
            note("JOB_DONE");
            if (onJobDone) {
                onJobDone();
            }
        }));
        s.session->setConnectionStatusCallback([this](OstrelLinkConnectionStatusEnum status) {
            note(status == OstrelLinkConnectionStatusEnum::CONNECTED ? "CONNECTED" : "DISCONNECTED");
        });
    }
    // The session's threads end before what the handlers use goes.
    ~HeldHandlerConnection()
    {
        release();
        s.session->disconnect();
    }
    HeldHandlerConnection(const HeldHandlerConnection&) = delete;
    HeldHandlerConnection& operator=(const HeldHandlerConnection&) = delete;

    // Returns once the log handler holds.
    void hold()
    {
        s.transport().deliverText(logEvent("hold"));
        ASSERT_TRUE(gate.heldWithin(std::chrono::seconds(5)));
    }

    void release() { gate.release(); }

    void note(std::string what)
    {
        const std::lock_guard lock(mutex);
        noted.push_back(std::move(what));
    }

    std::vector<std::string> notedNow()
    {
        const std::lock_guard lock(mutex);
        return noted;
    }

    struct RunEnd {
        std::string status;
        // The session made the run's JOB_DONE up.
        bool madeUp;
        // What the handlers had noted as the run ended.
        std::vector<std::string> noted;
    };

    // A run under the request "start-1" whose start reply gave it the job
    // "job-12345"; its end goes into `ended`.
    void addRun()
    {
        LinkJsonSessionTestAccess::addPendingJobDone(
            *s.session, "start-1",
            {[this](const boost::json::object& jobDone, const std::optional<std::string>& rebuiltBecause) {
                 ended.set_value(RunEnd{std::string(jobDone.at("job_info").at("status").as_string()),
                                        rebuiltBecause.has_value(), notedNow()});
             },
             nullptr, "job-12345"});
    }

    // Runs the job on a thread of its own; returns once its start reply has given it the id "job-12345".
    std::future<ErrorObject> run(TestJob& job)
    {
        s.replies.answer("/job/start", R"({"type":"REPLY","request_id":"","status":"SUCCESS",
                                           "job_info":{"job_id":"job-12345","status":"PENDING"}})");
        auto running = std::async(std::launch::async, [this, &job] { return s.session->doJob(job); });
        EXPECT_TRUE(becomesTrueWithin(std::chrono::seconds(5), [&] { return job.getLastJobId() == "job-12345"; }));
        return running;
    }

    boost::json::value startRequestId() { return s.replies.requestsTo("/job/start").at(0).at("request_id"); }

    // Waits for the running job's end on a thread of its own; returns once the
    // job list has told the wait that the job runs.
    std::future<ErrorObject> waitElsewhere(TestJob& job)
    {
        s.replies.answer("/job/list", R"({"type":"REPLY","request_id":"","status":"SUCCESS",
                                          "jobs":[{"job_id":"job-12345","status":"RUNNING"}]})");
        auto waiting = std::async(std::launch::async, [this, &job] { return s.session->waitForJobToFinish(job); });
        EXPECT_TRUE(becomesTrueWithin(std::chrono::seconds(5), [&] { return s.replies.requestsTo("/job/list").size() == 1; }));
        s.transport().drain();
        return waiting;
    }

    ScriptedSession s;
    // Set before the messages that it slows down come.
    std::chrono::milliseconds handlerPause{0};
    // Set before the JOB_DONE that runs it comes.
    std::function<void()> onJobDone;
    HoldGate gate;
    std::mutex mutex;
    // Guarded by mutex.
    std::vector<std::string> noted;
    std::promise<RunEnd> ended;
};
