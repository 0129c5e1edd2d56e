// What the session's operations raise for content their readers cannot
// convert: the JSON library's conversion error, whose text is what its code
// says, without the place in the JSON library's sources where it was found.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "fake_job.hpp"
#include "ostrel_link_json/jobs/control/jobs/controljobs.hpp"
#include "scripted_session.hpp"

namespace json = boost::json;

struct RaisingCase {
    const char* name;
    const char* path;
    // The reply's members besides "type", "request_id" and "status".
    const char* members;
    std::function<void(LinkJsonSession&)> call;
};

class ConversionErrorOfAnOperation : public testing::TestWithParam<RaisingCase> {};

TEST_P(ConversionErrorOfAnOperation, SaysWhatItsCodeSaysAndNoMore)
{
    const auto& c = GetParam();
    json::object reply = JsonTest::parse(c.members).as_object();
    reply["type"] = "REPLY";
    reply["request_id"] = "";
    reply["status"] = "SUCCESS";
    ScriptedSession scripted(c.path, json::serialize(reply));
    try {
        c.call(*scripted.session);
        ADD_FAILURE() << "nothing was raised";
    } catch (const boost::system::system_error& raised) {
        EXPECT_EQ(raised.code().category(), json::make_error_code(json::error::not_string).category());
        EXPECT_EQ(std::string(raised.what()), raised.code().message());
    }
}

namespace {

void jobInfo(LinkJsonSession& session)
{
    FakeJob job("job-12345");
    (void)session.getJobInfo(job);
}

void jobResult(LinkJsonSession& session)
{
    FakeJob job("job-12345");
    (void)session.getJobResultData(job);
}

Resource wave()
{
    return Resource::fromId(ResourceTypeEnum::WAVE, "r1");
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, ConversionErrorOfAnOperation,
    testing::Values(
        RaisingCase{"job_information", "/job/info", R"({"job_info":{"job_id":"job-12345","job_meta":{"a":1}}})", jobInfo},
        RaisingCase{"job_list", "/job/list", R"({"jobs":[{"job_id":"job-12345","job_meta":{"a":1}}]})",
                    [](LinkJsonSession& s) { (void)s.getJobInfoList(false); }},
        RaisingCase{"job_result_header", "/JOB_RESULT/list",
                    R"({"resources":[{"type":"JOB_RESULT","sub_type":"DATASET_DC","job_id":"job-12345",
                        "resource_id":"r1","size":5,"header":{"job_data_header":{},
                        "job_info":{"job_id":"job-12345","job_meta":{"a":1}}}}]})",
                    jobResult},
        RaisingCase{"workstation_status", "/status",
                    R"({"workstation_status":{"busy":"yes","uptime":1,"last_dc_calibration":""}})",
                    [](LinkJsonSession& s) { (void)s.getWorkstationStatus(); }},
        RaisingCase{"connection_list", "/connection/list", R"({"connections":[{"connection_id":1}]})",
                    [](LinkJsonSession& s) { (void)s.getEcwConnectionList(); }},
        RaisingCase{"own_connection", "/connection/id", R"({"connection":{"connection_id":1}})",
                    [](LinkJsonSession& s) { (void)s.getOwnConnectionInfo(); }},
        RaisingCase{"created_resource", "/WAVE/create", R"({"resource":{"resource_id":"r1","size":-1}})",
                    [](LinkJsonSession& s) { (void)s.createResource(ResourceTypeEnum::WAVE, "wave"); }},
        RaisingCase{"resource_list", "/WAVE/list", R"({"resources":[{"resource_id":"r1","size":-1}]})",
                    [](LinkJsonSession& s) { (void)s.getAvailableResources(ResourceTypeEnum::WAVE); }},
        RaisingCase{"resource_information", "/WAVE/info", R"({"resource":{"resource_id":"r1","size":-1}})",
                    [](LinkJsonSession& s) {
                        Resource resource = wave();
                        (void)s.getUpdatedResourceInfo(resource);
                    }},
        RaisingCase{"resource_piece", "/WAVE/get", R"({"data":"QUJD","resource_total_size":-1})",
                    [](LinkJsonSession& s) {
                        std::vector<std::uint8_t> bytes;
                        (void)s.retrieveResource(wave(), bytes, 0, 0);
                    }}),
    CaseName());

TEST(ConversionErrorOfAJobsResult, SaysWhatItsCodeSaysAndNoMore)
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
    try {
        session->doJob(job);
        ADD_FAILURE() << "nothing was raised";
    } catch (const boost::system::system_error& raised) {
        EXPECT_EQ(std::string(raised.what()), raised.code().message());
    }
}
