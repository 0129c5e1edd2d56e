// Operations that send several requests, failed at each of their sends in turn.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <functional>
#include <future>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "captured_streams.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "scripted_session.hpp"
#include "session_test_access.hpp"
#include "support/error_object_print.hpp"
#include "support/test_job.hpp"

namespace json = boost::json;

namespace {

using ::PrintTo;

// An operation, the workstation's answers that let it succeed, and how many
// requests it then sends.
struct MultiRequestOperation {
    // Prefix of every case name built from this operation.
    const char* name;
    // Sends made when every answer succeeds; the failing step runs from 1 to this, and the count
    // of sent messages is checked against it.
    int requests;
    // Registers the scripted replies before the operation starts, so that they are in place for
    // its first send.
    std::function<void(ScriptedReplies&)> answer;
    // Runs the blocking operation on a worker thread; an empty ErrorObject means success.
    std::function<ErrorObject(LinkJsonSession&)> run;
};

// Matches the job id that the scripted list, download and JOB_DONE replies name.
const char* const waitedJobId = "job-12345";

const std::vector<MultiRequestOperation> operations{
    {"appending_in_pieces", 3,
     [](ScriptedReplies& r) { r.answer("/WAVE/append", R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS"})"); },
     [](LinkJsonSession& s) {
         // With pieces of at most DATA_CHUNK_SIZE_LIMIT bytes, 2 * limit + 1 bytes make two full
         // pieces and one of a single byte: three appends, the stated count.
         const std::vector<std::uint8_t> data(2 * Resource::DATA_CHUNK_SIZE_LIMIT + 1, 0x5A);
         return s.appendToResource(Resource::fromId(ResourceTypeEnum::WAVE, "r1"), data);
     }},
    {"retrieving_in_pieces", 3,
     [](ScriptedReplies& r) {
         // Every get gets this same reply; with resource_total_size 9, retrieval goes on to the
         // three requests stated.
         r.answer("/WAVE/get", R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS", "data": "QUJD",
                                   "resource_total_size": 9})");
     },
     [](LinkJsonSession& s) {
         std::vector<std::uint8_t> output;
         return s.retrieveResource(Resource::fromId(ResourceTypeEnum::WAVE, "r1"), output, 0, 0);
     }},
    {"result_list_then_download", 2,
     [](ScriptedReplies& r) {
         // One result of size 16 for the waited job, so that the list is followed by one download.
         r.answer("/JOB_RESULT/list", R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS", "resources": [
             {"resource_id": "result-1", "type": "JOB_RESULT", "sub_type": "DATASET_DC", "job_id": "job-12345",
              "size": 16, "header": {"job_info": {"job_id": "job-12345"}, "job_data_header": {
                  "measurement_type": "CV", "measurement_type_short": "CV",
                  "columns": {"dimensions": ["time", "potential"], "units": ["s", "V"]}}}}]})");
         // The 16 bytes after the reply match the size that the list gave.
         r.answer("/JOB_RESULT/download", R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS"})",
                  {std::string(16, '\x01')});
     },
     [](LinkJsonSession& s) {
         TestJob job;
         job.setJobId(waitedJobId);
         const auto result = s.getJobResultData(job);
         // Turns the expected-style result into an ErrorObject, empty on success.
         return result ? ErrorObject{} : result.error();
     }},
    {"waiting_through_the_job_list", 1,
     [](ScriptedReplies& r) {
         // The list shows the job RUNNING, and the JOB_DONE comes under a request id other than
         // the list's: the wait ends through it after its single request.
         r.answer("/job/list",
                  R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS",
                      "jobs": [{"job_id": "job-12345", "status": "RUNNING"}]})",
                  {},
                  {R"({"type": "JOB_DONE", "request_id": "elsewhere",
                       "job_info": {"job_id": "job-12345", "status": "FINISHED"}})"});
     },
     [](LinkJsonSession& s) {
         TestJob job;
         job.setJobId(waitedJobId);
         return s.waitForJobToFinish(job);
     }},
};

// REFUSED: the failing send returns ticket 0. LOST: the send is taken and the connection is then
// reported DISCONNECTED.
enum class Failure { NONE, REFUSED, LOST };

struct StepCase {
    std::string name;
    // Points into the static operations vector, which is never changed, so it stays valid for
    // every case.
    const MultiRequestOperation* operation;
    // The send that fails, counted from 1; 0 for the run in which nothing fails.
    int step;
    Failure failure;
};

// One case in which nothing fails, then one per send and way of failing.
std::vector<StepCase> everyStep()
{
    // Each operation yields 1 + 2 * requests cases: 7, 7, 5 and 3, so 22 in all.
    std::vector<StepCase> cases;
    for (const auto& operation : operations) {
        cases.push_back({std::string(operation.name) + "_unfailed", &operation, 0, Failure::NONE});
        for (int step = 1; step <= operation.requests; ++step) {
            // For example "appending_in_pieces_send_2", followed by "_refused" or
            // "_connection_lost".
            const std::string at = std::string(operation.name) + "_send_" + std::to_string(step);
            cases.push_back({at + "_refused", &operation, step, Failure::REFUSED});
            cases.push_back({at + "_connection_lost", &operation, step, Failure::LOST});
        }
    }
    return cases;
}

ErrorObject expectedError(Failure failure)
{
    switch (failure) {
    case Failure::REFUSED:
        return ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_BROKEN>();
    case Failure::LOST:
        return ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_WAS_CLOSED>();
    default:
        return ErrorObject{};
    }
}

} // namespace

class FailureAtEveryStep : public testing::TestWithParam<StepCase> {};

TEST_P(FailureAtEveryStep, CompletesOnceWithItsErrorAndLeavesNothingWaiting)
{
    const auto& c = GetParam();
    // A second completion would fail on the transport's thread and be reported here.
    CapturedStreams streams;
    FakeScript script;
    // Step 0, the unfailed run, leaves every send accepted.
    script.failingSend = c.step;
    script.failingSendLosesTheConnection = c.failure == Failure::LOST;
    ScriptedSession scripted(script);
    c.operation->answer(scripted.replies);

    // The operation blocks until its replies come, so it runs apart from the transport's thread;
    // resultWithin bounds the wait.
    auto running = std::async(std::launch::async, [&] { return c.operation->run(*scripted.session); });
    const ErrorObject result = resultWithin(running, *scripted.session);
    // Lets late deliveries run before the checks, so that a stray completion or error output shows
    // up below.
    scripted.transport().drain();

    EXPECT_EQ(result, expectedError(c.failure));
    // The fake transport records a message before failing it, so a failure at step 2 leaves
    // exactly 2 sent messages, and later sends never happen.
    EXPECT_EQ(static_cast<int>(scripted.transport().sentMessages().size()),
              c.failure == Failure::NONE ? c.operation->requests : c.step);
    // No request may still wait for a reply after the operation ends.
    EXPECT_EQ(LinkJsonSessionTestAccess::waitingCount(*scripted.session), 0u);
    EXPECT_EQ(streams.err.str(), "");
}

INSTANTIATE_TEST_SUITE_P(Operations, FailureAtEveryStep, testing::ValuesIn(everyStep()), CaseName());
