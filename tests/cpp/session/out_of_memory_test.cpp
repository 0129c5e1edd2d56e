// An operation that runs out of memory, wherever that happens, leaves nothing
// waiting on the session: each operation runs under a table of limits of the
// calling thread's memory (the allocation probe stands in for the machine's
// limit), where the fake transport also takes and answers what is sent.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <cstddef>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "scripted_session.hpp"
#include "session_test_access.hpp"
#include "support/allocation_probe.hpp"
#include "support/allocation_sweep.hpp"
#include "support/test_job.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace out_of_memory_test {

namespace {

using ::PrintTo;
namespace json = boost::json;

const char* const failedReply = R"({"type": "REPLY", "request_id": "$ID", "status": "FAILED"})";

// What still waits once the fake workstation has answered all it was asked. A reply that finds its request gone
// has the awaited jobs checked, and the check's question leaves as a drain ends: each drain answers what the one
// before it had sent.
std::size_t waitingOnceAnswered(ScriptedSession& scripted)
{
    std::size_t waiting = 0;
    for (int drains = 0; drains < 4; ++drains) {
        scripted.transport().drain();
        waiting = LinkJsonSessionTestAccess::waitingCount(*scripted.session);
        if (waiting == 0) {
            break;
        }
    }
    return waiting;
}

} // namespace

struct MemoryOperation {
    const char* name;
    std::function<void(ScriptedSession&)> answer;
    std::function<void(LinkJsonSession&)> run;
};

class OperationOutOfMemory : public testing::TestWithParam<MemoryOperation> {};

TEST_P(OperationOutOfMemory, LeavesNothingWaiting)
{
    const auto& c = GetParam();
    std::vector<std::size_t> limits{0};
    for (std::size_t limit = 1; limit <= (std::size_t{1} << 20); limit *= 2) {
        limits.push_back(limit);
    }
    for (const std::size_t limit : limits) {
        ScriptedSession scripted;
        c.answer(scripted);
        try {
            const AllocationProbe probe(limit);
            c.run(*scripted.session);
        } catch (const std::bad_alloc&) {
        }
        EXPECT_EQ(waitingOnceAnswered(scripted), 0u) << "under a limit of " << limit;
    }
}

// Any one allocation of the operation that fails leaves nothing waiting either.
TEST_P(OperationOutOfMemory, AnyOneFailedAllocationLeavesNothingWaiting)
{
    const auto& c = GetParam();
    const auto run = [&](std::size_t failing) {
        ScriptedSession scripted;
        c.answer(scripted);
        std::size_t made = 0;
        try {
            const AllocationFailure failure(failing);
            c.run(*scripted.session);
            made = failure.allocations();
        } catch (const std::bad_alloc&) {
        }
        EXPECT_EQ(waitingOnceAnswered(scripted), 0u) << "with allocation " << failing << " failing";
        return made;
    };
    for (const std::size_t failing : allocationsToFail(run(0), 60, 40)) {
        run(failing);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OperationOutOfMemory,
    testing::Values(
        MemoryOperation{"request", [](ScriptedSession& s) { s.replies.answer("/id", failedReply); },
                        [](LinkJsonSession& s) { (void)s.getWorkstationInfo(); }},
        MemoryOperation{"job_start", [](ScriptedSession& s) { s.replies.answer("/job/start", failedReply); },
                        [](LinkJsonSession& s) {
                            TestJob job;
                            (void)s.doJob(job);
                        }},
        MemoryOperation{"job_run_to_its_end",
                        [](ScriptedSession& s) {
                            s.transport().script.responder = [](FakeTransport& t, const json::object& request) {
                                const json::value& id = request.at("request_id");
                                t.deliverText(json::serialize(json::object{
                                    {"type", "REPLY"}, {"request_id", id}, {"status", "SUCCESS"},
                                    {"job_info", {{"job_id", "job-12345"}, {"status", "PENDING"}}}}));
                                t.deliverText(json::serialize(json::object{
                                    {"type", "JOB_DONE"}, {"request_id", id},
                                    {"job_info", {{"job_id", "job-12345"}, {"status", "FINISHED"}}}}));
                                // Both taken before the run goes on, wherever it then fails.
                                t.drain();
                            };
                        },
                        [](LinkJsonSession& s) {
                            TestJob job;
                            (void)s.doJob(job);
                        }},
        MemoryOperation{"result_list_then_download",
                        [](ScriptedSession& s) {
                            s.replies.answer("/JOB_RESULT/list",
                                     R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS", "resources": [
                                         {"resource_id": "result-1", "type": "JOB_RESULT", "sub_type": "DATASET_DC",
                                          "job_id": "job-12345", "size": 16, "header": {
                                              "job_info": {"job_id": "job-12345"}, "job_data_header": {
                                              "measurement_type": "CV", "measurement_type_short": "CV",
                                              "columns": {"dimensions": ["time", "potential"],
                                                          "units": ["s", "V"]}}}}]})");
                            s.replies.answer("/JOB_RESULT/download",
                                     R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS"})",
                                     {std::string(16, '\x01')});
                        },
                        [](LinkJsonSession& s) {
                            TestJob job;
                            job.setJobId("job-12345");
                            (void)s.getJobResultData(job);
                        }},
        MemoryOperation{"waiting_through_the_job_list",
                        [](ScriptedSession& s) {
                            s.replies.answer("/job/list",
                                     R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS",
                                         "jobs": [{"job_id": "job-12345", "status": "FINISHED"}]})");
                            // The list's reply to a wait that has failed meanwhile is a reply to no
                            // request, which has the awaited jobs checked: the check's question is
                            // answered as the workstation would, and ends with it.
                            s.replies.answer("/job/info",
                                     R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS",
                                         "job_info": {"job_id": "job-12345", "status": "FINISHED"}})");
                        },
                        [](LinkJsonSession& s) {
                            TestJob job;
                            job.setJobId("job-12345");
                            (void)s.waitForJobToFinish(job);
                        }}),
    CaseName());

} // namespace out_of_memory_test
