#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "fake_job.hpp"
#include "ostrel_link_json/link_json_session.hpp"
#include "recorder.hpp"
#include "session_test_access.hpp"

// The job-done message a cancelled wait receives.
inline boost::json::object expectedJobDone(const char* requestId, const char* jobId, const boost::json::object& error,
                                           const char* statusDetail)
{
    return boost::json::object{
        {"type", "JOB_DONE"},
        {"error", error},
        {"request_id", requestId},
        {"job_info", {{"job_id", jobId}, {"status", "FAILED"}, {"status_detail", statusDetail}, {"error", error}}}};
}

// Everything that can wait on a session at once, and what each received: two
// requests to "/status", job-done waits under "start-with-job" (for `job`) and
// "start-without-job", a waiter and a download.
struct Waiting {
    using Reason = LinkJsonSession::CancellationReason;

    explicit Waiting(LinkJsonSession& session) : job("job-12345")
    {
        for (int i = 0; i < 2; ++i) {
            session.sendRequestAsync(
                boost::json::object{{"do", "/status"}},
                [this](const boost::json::object& reply) { replies.add(reply); }, 60000);
        }
        LinkJsonSessionTestAccess::addPendingJobDone(
            session, "start-without-job", {[this](const boost::json::object& m, const auto&) { jobDones.add(m); }, nullptr});
        // Its start reply gave the run the job's id.
        LinkJsonSessionTestAccess::addPendingJobDone(
            session, "start-with-job",
            {[this](const boost::json::object& m, const auto&) { jobDones.add(m); }, &job, job.getLastJobId()});
        session.addWaiter(std::make_shared<LinkJsonSession::Waiter>([this](Reason r) { reasons.add(r); }));
        session.setDownloadCallback(std::make_shared<LinkJsonSession::DownloadCallback>(
            [this](std::string&& bytes, std::optional<ErrorObject> error) {
                downloads.add({std::move(bytes), std::move(error)});
            }));
    }

    std::size_t completions() const { return replies.size() + jobDones.size() + reasons.size() + downloads.size(); }

    // Checks that the job-done waits, the waiter and the download were failed: the
    // waits (in request id order) with `jsonError` and `statusDetail`, the waiter
    // for `reason`, the download with `error`.
    void expectFailed(const boost::json::object& jsonError, const char* statusDetail, Reason reason,
                      const ErrorObject& error) const
    {
        const auto done = jobDones.snapshot();
        ASSERT_EQ(done.size(), 2u);
        EXPECT_EQ(boost::json::serialize(done[0]),
                  boost::json::serialize(expectedJobDone("start-with-job", "job-12345", jsonError, statusDetail)));
        EXPECT_EQ(boost::json::serialize(done[1]),
                  boost::json::serialize(expectedJobDone("start-without-job", "void", jsonError, statusDetail)));
        EXPECT_EQ(reasons.snapshot(), std::vector{reason});
        const auto downloaded = downloads.snapshot();
        ASSERT_EQ(downloaded.size(), 1u);
        EXPECT_EQ(downloaded[0].first, "");
        EXPECT_EQ(downloaded[0].second, error);
    }

    FakeJob job;
    Recorder<boost::json::object> replies;
    Recorder<boost::json::object> jobDones;
    Recorder<Reason> reasons;
    Recorder<std::pair<std::string, std::optional<ErrorObject>>> downloads;
};
