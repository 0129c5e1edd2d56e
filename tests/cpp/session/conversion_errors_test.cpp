// What the session's operations give for replies whose records their readers
// cannot convert: JSON_MALFORMED naming what cannot be read, never an
// exception. A job's result that its job cannot read still raises the JSON
// library's conversion error, whose text is what its code says, without the
// place in the JSON library's sources where it was found.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "fake_job.hpp"
#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/jobs/control/jobs/controljobs.hpp"
#include "scripted_session.hpp"
#include "support/error_object_print.hpp"

namespace json = boost::json;

// path is the request the scripted session answers with the built reply. call runs one operation
// and reduces its result to an ErrorObject. why is the text expected in place of {0} in the
// JSON_MALFORMED message.
struct UnreadableCase {
    const char* name;
    const char* path;
    // The reply's members besides "type", "request_id" and "status".
    const char* members;
    std::function<ErrorObject(LinkJsonSession&)> call;
    const char* why;
};

class UnreadableReplyOfAnOperation : public testing::TestWithParam<UnreadableCase> {};

// The reply is marked SUCCESS, so the failure can only come from reading its members, never from
// its status.
TEST_P(UnreadableReplyOfAnOperation, IsMalformedNamingWhatCannotBeRead)
{
    const auto& c = GetParam();
    json::object reply = JsonTest::parse(c.members).as_object();
    reply["type"] = "REPLY";
    reply["request_id"] = "";
    reply["status"] = "SUCCESS";
    ScriptedSession scripted(c.path, json::serialize(reply));
    ErrorObject error;
    // A member that cannot be converted must come back as an error value. Any exception escaping
    // the operation fails the test here.
    ASSERT_NO_THROW(error = c.call(*scripted.session));
    EXPECT_EQ(error, ErrorObject(ErrorCodeEnum::JSON_MALFORMED, "json malformed: {0}", c.why));
}

namespace {

// Turns an expected result into an empty ErrorObject on success, so every case compares one type
// against the expected error.
template <class T>
ErrorObject errorOf(const std::expected<T, ErrorObject>& result)
{
    return result ? ErrorObject{} : result.error();
}

// The id "job-12345" matches the job_id in the scripted replies, so the reply is taken as this
// job's.
ErrorObject jobInfo(LinkJsonSession& session)
{
    FakeJob job("job-12345");
    return errorOf(session.getJobInfo(job));
}

ErrorObject jobResult(LinkJsonSession& session)
{
    FakeJob job("job-12345");
    return errorOf(session.getJobResultData(job));
}

// A WAVE resource with id "r1", the resource_id the scripted replies name.
Resource wave()
{
    return Resource::fromId(ResourceTypeEnum::WAVE, "r1");
}

} // namespace

// job_meta is an object where a string is read, and busy is a string where a boolean is read. A
// size of -1 fails as "not exact" because it cannot be held exactly in the type it is read into.
// Paths into arrays name the element, as "connections"[0].
INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableReplyOfAnOperation,
    testing::Values(
        UnreadableCase{"job_information", "/job/info", R"({"job_info":{"job_id":"job-12345","job_meta":{"a":1}}})",
                       jobInfo, R"(the reply's "job_info" member "job_meta" cannot be read: value is not a string)"},
        UnreadableCase{"job_result_header", "/JOB_RESULT/list",
                       R"({"resources":[{"type":"JOB_RESULT","sub_type":"DATASET_DC","job_id":"job-12345",
                           "resource_id":"r1","size":5,"header":{"job_data_header":{},
                           "job_info":{"job_id":"job-12345","job_meta":{"a":1}}}}]})",
                       jobResult,
                       R"(the result data header's "job_info" member "job_meta" cannot be read: value is not a string)"},
        UnreadableCase{"workstation_status", "/status",
                       R"({"workstation_status":{"busy":"yes","uptime":1,"last_dc_calibration":""}})",
                       [](LinkJsonSession& s) { return errorOf(s.getWorkstationStatus()); },
                       R"(the reply's "workstation_status" member "busy" cannot be read: value is not boolean)"},
        UnreadableCase{"connection_list", "/connection/list", R"({"connections":[{"connection_id":1}]})",
                       [](LinkJsonSession& s) { return errorOf(s.getEcwConnectionList()); },
                       R"(the reply's "connections"[0] member "connection_id" cannot be read: value is not a string)"},
        UnreadableCase{"own_connection", "/connection/id", R"({"connection":{"connection_id":1}})",
                       [](LinkJsonSession& s) { return errorOf(s.getOwnConnectionInfo()); },
                       R"(the reply's "connection" member "connection_id" cannot be read: value is not a string)"},
        UnreadableCase{"created_resource", "/WAVE/create", R"({"resource":{"resource_id":"r1","size":-1}})",
                       [](LinkJsonSession& s) { return errorOf(s.createResource(ResourceTypeEnum::WAVE, "wave")); },
                       R"(the reply's "resource" member "size" cannot be read: not exact)"},
        UnreadableCase{"resource_list", "/WAVE/list", R"({"resources":[{"resource_id":"r1","size":-1}]})",
                       [](LinkJsonSession& s) { return errorOf(s.getAvailableResources(ResourceTypeEnum::WAVE)); },
                       R"(the reply's "resources"[0] member "size" cannot be read: not exact)"},
        UnreadableCase{"resource_information", "/WAVE/info", R"({"resource":{"resource_id":"r1","size":-1}})",
                       [](LinkJsonSession& s) {
                           // This operation and retrieveResource return an ErrorObject themselves,
                           // so no errorOf is needed.
                           Resource resource = wave();
                           return s.getUpdatedResourceInfo(resource);
                       },
                       R"(the reply's "resource" member "size" cannot be read: not exact)"},
        UnreadableCase{"resource_piece", "/WAVE/get", R"({"data":"QUJD","resource_total_size":-1})",
                       [](LinkJsonSession& s) {
                           std::vector<std::uint8_t> bytes;
                           return s.retrieveResource(wave(), bytes, 0, 0);
                       },
                       R"(the reply's "resource_total_size" cannot be read: not exact)"}),
    CaseName());

// The run's end is the error, never an exception out of doJob.
TEST(UnreadableResultOfAJob, IsTheRunsErrorNamingTheMember)
{
    auto world = std::make_shared<FakeWorld>();
    world->script.responder = [](FakeTransport& transport, const json::object& request) {
        const json::value& requestId = request.at("request_id");
        transport.deliverText(json::serialize(json::object{{"type", "REPLY"}, {"request_id", requestId},
                                                           {"status", "SUCCESS"}}));
        transport.deliverText(json::serialize(json::object{
            {"type", "JOB_DONE"},
            {"request_id", requestId},
            {"job_info", {{"job_id", "job-12345"}, {"status", "FINISHED"}}},
            {"result", {{"active_gain_indexes", json::array{"x"}}}}}));
    };
    auto session = makeFakeSession(world);
    ASSERT_EQ(session->connect(), ErrorObject{});
    GetAdcStateJob job(GetAdcStateParameters{"KIR:1:KIR_U"});
    ErrorObject error;
    ASSERT_NO_THROW(error = session->doJob(job));
    EXPECT_EQ(error, ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(
                         R"(the result of job 'job-12345' could not be read: its JOB_DONE's "result" member )"
                         R"("active_gain_indexes" cannot be read: not a number)"));
    // The same error is kept in the job's last info snapshot, and the job reports no success and
    // holds no result.
    EXPECT_EQ(job.getLastJobInfoSnapshot().error, error);
    EXPECT_FALSE(job.wasSuccessful());
    EXPECT_EQ(job.getJobResult(), std::nullopt);
}
