// A wait reads the job list for its job's entry alone: it gives what the
// whole list tells of the job, and what it holds meanwhile follows that entry
// and the reply's text, not the entries of the other jobs.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <cstddef>
#include <memory>
#include <string>

#include <boost/json.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "scripted_session.hpp"
#include "support/allocation_probe.hpp"
#include "support/error_object_print.hpp"
#include "support/test_job.hpp"

namespace json = boost::json;

namespace {

using ::PrintTo;

// A session whose "/job/list" requests get the text as it is, "$ID" replaced by the request id.
struct ListingSession {
    explicit ListingSession(std::string listing)
    {
        world->script.responder = [listing = std::move(listing)](FakeTransport& transport,
                                                                 const json::object& request) {
            if (request.at("do") != "/job/list") {
                return;
            }
            // Made at its size, so that only the text itself is held.
            const auto at = listing.find("$ID");
            const json::string& id = request.at("request_id").as_string();
            std::string reply;
            reply.reserve(listing.size() - 3 + id.size());
            reply.append(listing, 0, at).append(id).append(listing, at + 3);
            transport.deliverText(std::move(reply));
        };
        EXPECT_EQ(session->connect(), ErrorObject{});
    }

    ErrorObject waitFor(const char* jobId)
    {
        TestJob job;
        job.setJobId(jobId);
        return session->waitForJobToFinish(job);
    }

    std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
    std::unique_ptr<LinkJsonSession> session = makeFakeSession(world);
};

// A finished CV job's entry, as a workstation lists it.
std::string entry(std::size_t number)
{
    return R"({"job_id":"job-)" + std::to_string(number) +
           R"(","status":"FINISHED","status_detail":"RUN_TO_COMPLETION","created":"2026-01-01T00:00:00Z",)"
           R"("started":"2026-01-01T00:00:01Z","ended":"2026-01-01T00:05:00Z","job_meta":{"sample":"A1"},)"
           R"("error":{"number":0,"code":"NONE","message":"no error occoured","message_parameters":[]},"type":"cv",)"
           R"("parameters":{"start_value":0.0,"first_vertex":0.5,"second_vertex":-0.5,"end_value":0.0,)"
           R"("scan_rate":0.1,"output_data_rate":100.0,"num_cycles":3},"stop_conditions":[],)"
           R"("options":{"bypass_queue":false,"discard_result_data":false}})";
}

// `count` finished jobs, job-0 to job-(count - 1), then `last`.
std::string listing(std::size_t count, const std::string& last = "")
{
    std::string text = R"({"type":"REPLY","request_id":"$ID","status":"SUCCESS","jobs":[)";
    for (std::size_t n = 0; n < count; ++n) {
        text += (n == 0 ? "" : ",") + entry(n);
    }
    return text + (last.empty() ? "" : (count == 0 ? "" : ",") + last) + "]}";
}

const char* const failedEntry =
    R"({"job_id":"job-77777","status":"FAILED","error":{"number":262145,"code":"QUEUE_FULL","message":"full"}})";

} // namespace

struct ListedWaitCase {
    const char* name;
    std::string listing;
    ErrorObject expected;
};

namespace {

class ListedWait : public testing::TestWithParam<ListedWaitCase> {};

TEST_P(ListedWait, GivesWhatTheListTellsOfTheJob)
{
    const auto& c = GetParam();
    ListingSession listed(c.listing);
    EXPECT_EQ(listed.waitFor("job-77777"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Listings, ListedWait,
    testing::Values(
        ListedWaitCase{"failed_after_many", listing(300, failedEntry),
                       ErrorObject(ErrorCodeEnum::QUEUE_FULL, "full")},
        ListedWaitCase{"finished_first",
                       listing(0, R"({"job_id":"job-77777","status":"FINISHED"},)" + entry(1) + "," + failedEntry),
                       ErrorObject{}},
        ListedWaitCase{"absent", listing(300), ErrorFactory::makeError<ErrorCodeEnum::ID_NOT_FOUND>(
                                                    "job", "job_id", "job-77777")},
        ListedWaitCase{"listed_without_a_status", listing(3, R"({"job_id":"job-77777"})"),
                       ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(
                           R"(the entry of job 'job-77777' in the job list has no text "status")")},
        // Read by the general parser: "jobs" twice, and an element that names "job_id" twice.
        ListedWaitCase{"jobs_twice",
                       R"({"type":"REPLY","request_id":"$ID","status":"SUCCESS","jobs":[)" + std::string(failedEntry) +
                           R"(],"jobs":[)" + std::string(failedEntry) + "]}",
                       ErrorObject(ErrorCodeEnum::QUEUE_FULL, "full")},
        ListedWaitCase{"job_id_twice",
                       listing(1, R"({"job_id":"job-77777","job_id":"job-77777","status":"FAILED","error":)"
                                  R"({"number":262145,"code":"QUEUE_FULL","message":"full"}})"),
                       ErrorObject(ErrorCodeEnum::QUEUE_FULL, "full")}),
    CaseName());

// What the wait holds at once, on every thread (the reply's text, as it
// comes, among it), stays within one and a half times that text: no document
// of the list is built. Its 2,000 entries take 1.3 MB as text.
TEST(ListedWait, HoldsTheListsTextAndNotItsEntries)
{
    const std::string text = listing(2000, failedEntry);
    ListingSession listed(text);
    ErrorObject result;
    std::size_t peak = 0;
    {
        const LiveHeapPeak heap;
        result = listed.waitFor("job-77777");
        peak = heap.riseBytes();
    }

    EXPECT_EQ(result, ErrorObject(ErrorCodeEnum::QUEUE_FULL, "full"));
    EXPECT_LE(peak, text.size() / 2 * 3 + (256 << 10))
        << static_cast<double>(peak) / static_cast<double>(text.size()) << " times the text";
}

} // namespace
