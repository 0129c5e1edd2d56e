// The workstation's protocol version, by which an impedance result's waves are
// laid out: kept once the workstation has told it, and never guessed. A fetch
// whose question for it fails ends with that failure, and the next asks again.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <chrono>
#include <cstring>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/mev/datasets/eisdataset.hpp"
#include "scripted_session.hpp"
#include "support/error_object_print.hpp"
#include "support/interruptible_call.hpp"
#include "support/test_job.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace result_protocol_version_test {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

using Fetched = std::expected<std::shared_ptr<DataSet>, ErrorObject>;

constexpr const char* resultJobId = "job-55555";

std::string bytesOfDoubles(std::initializer_list<double> values)
{
    std::string bytes(values.size() * sizeof(double), '\0');
    std::memcpy(bytes.data(), std::data(values), bytes.size());
    return bytes;
}

// Two rows of one synchronous path in the layout of the older protocol
// versions: the frequency and path columns, then a wave of two samples per row.
// Read in the current layout, which wants wave ids, the waves are gone.
const std::string olderLayoutPayload = bytesOfDoubles({1000.0, 10.0, 0.5, 0.25, 1.0, 2.0, 3.0, 4.0});

void putImpedanceResult(ScriptedReplies& replies)
{
    const json::value header = json::parse(R"({"job_info": {"job_id": "job-55555", "status": "FINISHED"},
        "number_of_rows": 2, "job_data_header": {"measurement_type": "Impedance", "measurement_type_short": "EIS",
        "meta": {"dimensions": ["frequency"], "units": ["Hz"]}, "impedances": [],
        "paths": [{"uri": "MAIN:1:POT:U", "name": "voltage", "dimensions": ["v"], "units": ["V"]}],
        "async_paths": [], "potentiostats": []}})");
    const json::object resource{{"resource_id", "result-1"}, {"type", "JOB_RESULT"},
                                {"sub_type", "DATASET_AC"},  {"job_id", resultJobId},
                                {"size", olderLayoutPayload.size()}, {"header", header}};
    replies.answer("/JOB_RESULT/list", json::serialize(json::object{{"type", "REPLY"},
                                                                    {"request_id", "$ID"},
                                                                    {"status", "SUCCESS"},
                                                                    {"resources", json::array{resource}}}));
    replies.answer("/JOB_RESULT/download", R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS"})",
                   {olderLayoutPayload});
}

constexpr const char* versionNine = R"({"type": "REPLY", "request_id": "$ID", "status": "SUCCESS",
    "workstation": {"serial_number": "VQ3-1", "protocol_version": 9}})";

const ErrorObject refusal(ErrorCodeEnum::ID_NOT_FOUND, "could not find {0} with {1} '{2}'", "endpoint", "do", "/id");

// The wave of the first row on the synchronous path; none for a dataset that is not an impedance one.
std::vector<double> waveOfFirstRow(const Fetched& fetched)
{
    const auto* dataset = dynamic_cast<const EisDataset*>(fetched->get());
    if (dataset == nullptr) {
        return {};
    }
    return dataset->getWaveForRow(std::size_t{0}, 0);
}

} // namespace

// How the first question for the version fails, once it has left.
struct FailedQuestionCase {
    const char* name;
    std::function<void(ScriptedSession&)> arrange;
    std::function<void(ScriptedSession&, InterruptibleCall<Fetched>&)> fail;
    ErrorObject error;
    // Whether the session lives on, for a fetch that asks again.
    bool goesOn = true;
};

class FailedVersionQuestion : public testing::TestWithParam<FailedQuestionCase> {};

TEST_P(FailedVersionQuestion, FailsTheFetchAndTheNextFetchAsksAgain)
{
    const auto& c = GetParam();
    ScriptedSession s;
    putImpedanceResult(s.replies);
    c.arrange(s);
    TestJob job;
    job.setJobId(resultJobId);

    InterruptibleCall<Fetched> fetch([&] { return s.session->getJobResultData(job); });
    ASSERT_TRUE(becomesTrueWithin(5s, [&] { return !s.replies.requestsTo("/id").empty(); }));
    c.fail(s, fetch);
    const Fetched first = fetch.ended();
    ASSERT_FALSE(first.has_value()) << "read in a guessed layout, with " << waveOfFirstRow(first).size()
                                     << " samples in the first wave";
    EXPECT_EQ(first.error(), c.error);
    if (!c.goesOn) {
        return;
    }

    s.replies.answer("/id", versionNine);
    const Fetched second = s.session->getJobResultData(job);
    ASSERT_TRUE(second.has_value()) << testing::PrintToString(second.error());
    EXPECT_EQ(waveOfFirstRow(second), (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(s.replies.requestsTo("/id").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedVersionQuestion,
    testing::Values(
        FailedQuestionCase{"timed_out", [](ScriptedSession&) {},
                           [](ScriptedSession& s, InterruptibleCall<Fetched>& fetch) {
                               ASSERT_TRUE(becomesTrueWithin(5s, [&] {
                                   s.world->clock.fireAll();
                                   return !fetch.running();
                               }));
                           },
                           ErrorFactory::makeError<ErrorCodeEnum::OPERATION_TIMED_OUT>()},
        FailedQuestionCase{"refused",
                           [](ScriptedSession& s) {
                               s.replies.answer("/id", R"({"type": "REPLY", "request_id": "$ID", "status": "FAILED",
                                   "error": {"number": 16400, "code": "ID_NOT_FOUND",
                                             "message": "could not find {0} with {1} '{2}'",
                                             "message_parameters": ["endpoint", "do", "/id"]}})");
                           },
                           [](ScriptedSession&, InterruptibleCall<Fetched>&) {}, refusal},
        FailedQuestionCase{"cancelled", [](ScriptedSession&) {},
                           [](ScriptedSession& s, InterruptibleCall<Fetched>&) {
                               s.session->cancelPendingOperations(
                                   LinkJsonSession::CancellationReason::CANCELLED_BY_USER);
                           },
                           ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>()},
        FailedQuestionCase{"interrupted", [](ScriptedSession&) {},
                           [](ScriptedSession&, InterruptibleCall<Fetched>& fetch) { fetch.interrupt(); },
                           ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>()},
        FailedQuestionCase{"connection_lost", [](ScriptedSession&) {},
                           [](ScriptedSession& s, InterruptibleCall<Fetched>&) { s.transport().loseConnection(); },
                           ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_WAS_CLOSED>(), false}),
    CaseName());

} // namespace result_protocol_version_test
