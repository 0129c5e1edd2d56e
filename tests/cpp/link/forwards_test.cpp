/*
 * Checks each forwarding call of OstrelLink and OstrelLinkExc against a WorkstationSimulator.
 * Every suite builds a fresh Workstation, connects one or two links through connectedTo, may
 * script the simulator to fail, stall or delay a path, then runs the call and compares the
 * ErrorObject it gives, whether returned or thrown. The Forward suite also checks that the call's
 * request reached its path. Other suites cover errors stored in a job's result against the
 * suppressed codes, uploads that fail before or after the resource exists, replies whose records
 * cannot be read, negative request time-outs, and the identity query that needs no session.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <type_traits>

#include <boost/json.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "link_fixture.hpp"
#include "ostrel_link_json/mev/datasets/dataset.hpp"
#include "ostrel_link_json/ostrellinkexc.hpp"
#include "queries/simulated_session.hpp"
#include "support/error_object_print.hpp"
#include "support/test_job.hpp"

namespace json = boost::json;
using LinkTest::requestsTo;

namespace {

using ::PrintTo;

// The job id under which Workstation stores its DC result; resultOf and the job_meta case give it
// to their TestJob so that the result list and job info requests find that result.
const char* const resultJobId = "job-55555";

// Flattens a std::expected into an ErrorObject: the default ErrorObject on success, so one
// EXPECT_EQ compares a success and a failure alike against a case's expected outcome.
template <class T>
ErrorObject errorOf(const std::expected<T, ErrorObject>& result)
{
    // The default ErrorObject stands for success throughout this file, as the `reached` values of
    // the Forward cases show.
    return result ? ErrorObject{} : result.error();
}

// A test workstation holding a WAVE resource of 100 pattern bytes and a DC result of job-55555 (two
// rows) stored with the given job information.
struct Workstation {
    // By default the job information holds only the id; StoredJobError passes one with an error
    // member as well, which the result's job info must then carry.
    explicit Workstation(const json::object& resultJobInfo = {{"job_id", resultJobId}})
    {
        // `stored` is rebuilt from the simulator's reply to resource_put, so its id is the one the
        // workstation assigned.
        stored = Resource(json::value_to<ResourceInfo>(
            simulator.call("resource_put", {{"type", "WAVE"}, {"size", 100}, {"name", "stored"}}).at("resource")));
        // The header is parsed as text and then copied into an object, because job_info must be
        // added to it before it goes to the simulator.
        const auto header = json::parse(R"({"job_data_header": {"measurement_type": "Cyclic Voltammetry",
            "measurement_type_short": "CV", "columns": {"dimensions": ["time", "potential"], "units": ["s", "V"]}}})");
        json::object withJobInfo = header.as_object();
        withJobInfo["job_info"] = resultJobInfo;
        simulator.call("resource_put", {{"type", "JOB_RESULT"}, {"size", 32}, {"sub_type", "DATASET_DC"},
                                        {"job_id", resultJobId}, {"header", withJobInfo}});
    }

    // Members are initialised before the constructor body runs, so the simulator is already up
    // when the body calls it.
    WorkstationSimulator simulator;
    TemporaryDirectory directory;
    Resource stored;
};

// Link is OstrelLink or OstrelLinkExc. A failed connect is only recorded by EXPECT_EQ and the link
// is still returned, so the test goes on and its own checks fail as well.
template <class Link>
std::unique_ptr<Link> connectedTo(Workstation& workstation)
{
    auto link = std::make_unique<Link>("127.0.0.1", workstation.simulator.portText(), 0, "", "");
    EXPECT_EQ(link->connect(), ErrorObject{});
    return link;
}

// The row count is checked only when the result arrives; on failure only the error is given back
// for comparison.
ErrorObject resultOf(OstrelLink& link)
{
    TestJob job;
    job.setJobId(resultJobId);
    const auto result = link.getJobResultData(job);
    if (result) {
        EXPECT_EQ((*result)->getRowCount(), 2u);
    }
    return errorOf(result);
}

// Seeds level 1 on the workstation and asks for 2. The outcome is read back from the settings
// entry, not from a return value: no error when successfullyUpdated, else its failure reason.
// Because the failure is held in the entry rather than thrown, this case sets throwsOnFailure to
// false.
ErrorObject updateLevel(OstrelLink& link, Workstation& workstation)
{
    workstation.simulator.call("settings", {{"values", {{"level", 1}}}});
    SettingsSet settings;
    settings["level"].assignInt(2);
    link.updateSettings(settings);
    return settings["level"].successfullyUpdated() ? ErrorObject{} : settings["level"].getUpdateFailureReason();
}

// The file holds exactly ten bytes ("ten bytes!"). It is written again on each call, so each case
// gets the same upload.
ErrorObject createFromFile(OstrelLink& link, Workstation& workstation)
{
    const auto file = workstation.directory.path / "upload.bin";
    std::ofstream(file, std::ios::binary) << "ten bytes!";
    return errorOf(link.createResourceFromFile(ResourceTypeEnum::WAVE, file, ""));
}

// The expected bytes come from patternBytes with the same two numbers passed to retrieveResource.
// On failure the output must stay empty, so a failed read leaves nothing partial behind.
ErrorObject retrievePart(OstrelLink& link, Workstation& workstation)
{
    std::vector<std::uint8_t> output;
    const auto error = link.retrieveResource(workstation.stored, output, 10, 5);
    EXPECT_EQ(output, error == ErrorObject{} ? patternBytes(10, 5) : std::vector<std::uint8_t>{});
    return error;
}

// The whole resource is 100 bytes, as Workstation stored it; a failure must leave the output
// string empty.
ErrorObject retrieveWhole(OstrelLink& link, Workstation& workstation)
{
    std::string output;
    const auto error = link.retrieveFullResource(workstation.stored, output, 0);
    EXPECT_EQ(output.size(), error == ErrorObject{} ? 100u : 0u);
    return error;
}

// The target lies under a "sub" directory of the temporary directory, which keeps it apart from
// the file the upload cases write.
ErrorObject downloadToFile(OstrelLink& link, Workstation& workstation)
{
    const auto file = workstation.directory.path / "sub" / "download.bin";
    const auto error = link.downloadResourceToFile(workstation.stored, file);
    // A download that fails makes no file.
    if (error == ErrorObject{}) {
        EXPECT_EQ(std::filesystem::file_size(file), 100u);
    } else {
        EXPECT_FALSE(std::filesystem::exists(file));
    }
    return error;
}

// A Resource made from an id alone carries no name. The name becomes "stored" only if
// getUpdatedResourceInfo filled it in from the workstation; on failure it stays empty.
ErrorObject refresh(OstrelLink& link, Workstation& workstation)
{
    Resource resource = Resource::fromId(ResourceTypeEnum::WAVE, workstation.stored.getId());
    const auto error = link.getUpdatedResourceInfo(resource);
    EXPECT_EQ(resource.getName(), error == ErrorObject{} ? "stored" : "");
    return error;
}

// Its parameters fill {0}, {1} and {2} in order, which gives the message "could not find thing
// with id 'x-1'" that the exception variant must throw.
const char* const failedReply = R"({"status": "FAILED", "error": {"number": 16400, "code": "ID_NOT_FOUND",
    "message": "could not find {0} with {1} '{2}'", "message_parameters": ["thing", "id", "x-1"]}})";
// A FAILED status whose error object is NONE; GivesAnUnknownErrorForAFailureWhoseErrorIsNone
// scripts it on each case's path.
const char* const failedWithTheNoneError =
    R"({"status": "FAILED", "error": {"number": 0, "code": "NONE", "message": "no error occoured"}})";

// What a call of the link gives: its error, or the error of the OstrelLinkException it throws.
template <class Call>
ErrorObject givenOrThrown(Call&& call)
{
    // Only OstrelLinkException is caught. Any other exception leaves the call, and
    // UnreadableRecord's EXPECT_NO_THROW then records it.
    try {
        return call();
    } catch (const OstrelLinkException& e) {
        return e.getErrorObject();
    }
}

} // namespace

// One forwarding call with the request path it must reach and the outcome it must give against the
// unscripted workstation.
struct ForwardCase {
    const char* name;
    // The request that shows the session operation ran.
    const char* path;
    std::function<ErrorObject(OstrelLink&, Workstation&)> call;
    // The outcome against the test workstation.
    ErrorObject reached;
    // Whether OstrelLinkExc throws when the workstation fails the request.
    bool throwsOnFailure;
};

class Forward : public testing::TestWithParam<ForwardCase> {};

// Runs on the non-throwing class with nothing scripted: the call must give `reached`, and the
// simulator must have logged at least one request to the case's path.
TEST_P(Forward, ReachesItsSessionOperation)
{
    Workstation workstation;
    const auto link = connectedTo<OstrelLink>(workstation);

    EXPECT_EQ(GetParam().call(*link, workstation), GetParam().reached);

    EXPECT_FALSE(requestsTo(workstation.simulator, GetParam().path).empty());
}

// With failedReply scripted on the path, a throwing case must raise the formatted ID_NOT_FOUND
// error. A case that does not throw passes only if throwsOnFailure is false, and its returned
// error is not checked here.
TEST_P(Forward, ThrowsTheFormattedErrorOfAFailedRequestFromTheExceptionVariant)
{
    Workstation workstation;
    const auto link = connectedTo<OstrelLinkExc>(workstation);
    workstation.simulator.call("script", {{"do", GetParam().path}, {"reply", json::parse(failedReply)}});

    try {
        GetParam().call(*link, workstation);
        EXPECT_FALSE(GetParam().throwsOnFailure) << "nothing thrown";
    } catch (const OstrelLinkException& e) {
        EXPECT_TRUE(GetParam().throwsOnFailure) << e.what();
        EXPECT_STREQ(e.what(), "could not find thing with id 'x-1'");
        EXPECT_EQ(e.getErrorObject().code, ErrorCodeEnum::ID_NOT_FOUND);
    }
    // Whether the call threw or not, the request must still have gone to the workstation; without
    // this check, a link that refused locally would also pass.
    EXPECT_FALSE(requestsTo(workstation.simulator, GetParam().path).empty());
}

// A request that fails with the NONE error has failed all the same, without
// saying how: UNKNOWN_ERR, and thrown by the exception variant where it throws.
TEST_P(Forward, GivesAnUnknownErrorForAFailureWhoseErrorIsNone)
{
    // The NONE failure must become UNKNOWN_ERR on both classes. The script is set again before the
    // second link's call, so each call meets its own scripted failure.
    Workstation workstation;
    const ErrorObject unknown = ErrorFactory::makeError<ErrorCodeEnum::UNKNOWN_ERR>();
    const auto link = connectedTo<OstrelLink>(workstation);
    workstation.simulator.call("script", {{"do", GetParam().path}, {"reply", json::parse(failedWithTheNoneError)}});
    EXPECT_EQ(GetParam().call(*link, workstation), unknown);

    const auto raising = connectedTo<OstrelLinkExc>(workstation);
    workstation.simulator.call("script", {{"do", GetParam().path}, {"reply", json::parse(failedWithTheNoneError)}});
    // givenOrThrown lets one comparison cover both kinds of case: those that throw and the two
    // that never do.
    EXPECT_EQ(givenOrThrown([&] { return GetParam().call(*raising, workstation); }), unknown);
}

// Each case name matches its call. The drop_unknown_connection case is the only one whose expected
// outcome is a failure, since an empty id names no connection.
INSTANTIATE_TEST_SUITE_P(
    Cases, Forward,
    testing::Values(
        ForwardCase{"job_result_data", "/JOB_RESULT/list", [](OstrelLink& l, Workstation&) { return resultOf(l); },
                    ErrorObject{}, true},
        ForwardCase{"update_settings_never_throws", "/settings/set", updateLevel, ErrorObject{}, false},
        ForwardCase{"settings", "/settings/get",
                    [](OstrelLink& l, Workstation&) { return errorOf(l.getSettings()); }, ErrorObject{}, true},
        ForwardCase{"workstation_info", "/id",
                    [](OstrelLink& l, Workstation&) {
                        // value_or gives an empty WorkstationInfo on failure, so the serial number
                        // must be "SIM-000042" exactly when the info arrived.
                        const auto info = l.getWorkstationInfo();
                        EXPECT_EQ(info.value_or(WorkstationInfo{}).serial_number, info ? "SIM-000042" : "");
                        return errorOf(info);
                    },
                    ErrorObject{}, true},
        ForwardCase{"workstation_status", "/status",
                    [](OstrelLink& l, Workstation&) { return errorOf(l.getWorkstationStatus()); }, ErrorObject{},
                    true},
        ForwardCase{"own_connection", "/connection/id",
                    [](OstrelLink& l, Workstation&) { return errorOf(l.getOwnConnectionInfo()); }, ErrorObject{},
                    true},
        ForwardCase{"connection_list", "/connection/list",
                    [](OstrelLink& l, Workstation&) { return errorOf(l.getEcwConnectionList()); }, ErrorObject{},
                    true},
        ForwardCase{"drop_unknown_connection", "/connection/drop",
                    [](OstrelLink& l, Workstation&) { return l.dropEcwConnection({}); },
                    ErrorFactory::makeError<ErrorCodeEnum::ID_NOT_FOUND>("connection", "connection_id", ""), true},
        ForwardCase{"create_resource", "/WAVE/create",
                    [](OstrelLink& l, Workstation&) { return errorOf(l.createResource(ResourceTypeEnum::WAVE, "n")); },
                    ErrorObject{}, true},
        ForwardCase{"create_resource_from_file", "/WAVE/create", createFromFile, ErrorObject{}, true},
        ForwardCase{"append_to_resource", "/WAVE/append",
                    [](OstrelLink& l, Workstation& w) {
                        // Appends three bytes to the stored resource, which exists, so the append
                        // is expected to succeed.
                        return l.appendToResource(w.stored, std::vector<std::uint8_t>{1, 2, 3});
                    },
                    ErrorObject{}, true},
        ForwardCase{"retrieve_resource", "/WAVE/get", retrievePart, ErrorObject{}, true},
        ForwardCase{"retrieve_full_resource_never_throws", "/WAVE/download", retrieveWhole, ErrorObject{}, false},
        ForwardCase{"download_resource_to_file", "/WAVE/get", downloadToFile, ErrorObject{}, true},
        ForwardCase{"delete_resource", "/WAVE/delete",
                    [](OstrelLink& l, Workstation& w) { return l.deleteResource(w.stored); }, ErrorObject{}, true},
        ForwardCase{"available_resources", "/WAVE/list",
                    [](OstrelLink& l, Workstation& w) {
                        // The stored resource is the only WAVE resource on the test workstation,
                        // so the list must hold exactly one entry with its id.
                        const auto list = l.getAvailableResources(ResourceTypeEnum::WAVE);
                        if (list) {
                            EXPECT_EQ(list->size(), 1u);
                            EXPECT_EQ(list->at(0).getId(), w.stored.getId());
                        }
                        return errorOf(list);
                    },
                    ErrorObject{}, true},
        ForwardCase{"updated_resource_info", "/WAVE/info", refresh, ErrorObject{}, true}),
    CaseName());

// `error` is the JSON of the error placed in the stored result's job_info.
struct StoredErrorCase {
    const char* name;
    const char* error;
    // A code taken out of the suppressed set first, or NONE.
    ErrorCodeEnum enabled;
    // The text of the exception; empty when the dataset is returned.
    const char* thrown;
};

class StoredJobError : public testing::TestWithParam<StoredErrorCase> {};

TEST_P(StoredJobError, ThrowsFromTheExceptionVariantUnlessSuppressed)
{
    const auto& c = GetParam();
    // The workstation is built with an error inside the result's job information, so the error
    // comes from the stored result and not from a failed request.
    Workstation workstation(json::object{{"job_id", resultJobId}, {"error", json::parse(c.error)}});
    const auto link = connectedTo<OstrelLinkExc>(workstation);
    // NONE here means no code is enabled, leaving the default suppressed set as it is.
    if (c.enabled != ErrorCodeEnum::NONE) {
        link->enableDoJobException(c.enabled);
    }
    TestJob job;
    job.setJobId(resultJobId);

    // When nothing is thrown, the case must expect no text, and the returned dataset's job info
    // must carry the stored error, parsed the same way.
    try {
        const auto result = link->getJobResultData(job);
        EXPECT_STREQ(c.thrown, "") << "nothing thrown";
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ((*result)->getJobInfo().error, json::value_to<ErrorObject>(json::parse(c.error)));
    } catch (const OstrelLinkException& e) {
        EXPECT_STREQ(e.what(), c.thrown);
    }
}

// STOP_CONDITION_TRIGGERED is returned unless enabled, and then throws "stop condition max".
// HARDWARE_CONFIGURATION_ISSUE throws with nothing enabled, so it is not in the set that
// OstrelLinkExc suppresses from the start.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoredJobError,
    testing::Values(
        StoredErrorCase{"none", R"({"number": 0, "code": "NONE", "message": "no error occoured"})",
                        ErrorCodeEnum::NONE, ""},
        StoredErrorCase{"stop_condition_suppressed",
                        R"({"number": 65537, "code": "STOP_CONDITION_TRIGGERED", "message": "stop condition {0}",
                            "message_parameters": ["max"]})",
                        ErrorCodeEnum::NONE, ""},
        StoredErrorCase{"stop_condition_enabled",
                        R"({"number": 65537, "code": "STOP_CONDITION_TRIGGERED", "message": "stop condition {0}",
                            "message_parameters": ["max"]})",
                        ErrorCodeEnum::STOP_CONDITION_TRIGGERED, "stop condition max"},
        StoredErrorCase{"hardware_issue",
                        R"({"number": 1048579, "code": "HARDWARE_CONFIGURATION_ISSUE",
                            "message": "hardware configuration issue: {0}", "message_parameters": ["cable"]})",
                        ErrorCodeEnum::NONE, "hardware configuration issue: cable"}),
    CaseName());

// One upload failure: the path that fails, how it fails, and whether a resource was already made
// when it did.
struct FailedUploadCase {
    const char* name;
    // The request the workstation refuses or leaves unanswered.
    const char* path;
    bool answered;
    // Whether the upload is from a file, else the creation alone.
    bool fromFile;
    // The failure's own message and parameters; what the upload names is added after them.
    ErrorObject failure;
    // Whether a resource was made, and is named.
    bool left;
};

class FailedUpload : public testing::TestWithParam<FailedUploadCase> {
protected:
    // The upload's outcome through `link`, thrown or returned.
    template <class Link>
    ErrorObject uploadFailure(Link& link)
    {
        // createResourceFromFile makes the resource and then appends to it, as the append cases
        // show; createResource alone only creates.
        try {
            if (GetParam().fromFile) {
                return errorOf(link.createResourceFromFile(ResourceTypeEnum::WAVE, file(), ""));
            }
            return errorOf(link.createResource(ResourceTypeEnum::WAVE, "made"));
        } catch (const OstrelLinkException& e) {
            // The extra parentheses keep the comma of is_same_v from splitting the macro's
            // arguments. Only OstrelLinkExc may throw here.
            EXPECT_TRUE((std::is_same_v<Link, OstrelLinkExc>)) << e.what();
            return e.getErrorObject();
        }
    }

    std::filesystem::path file()
    {
        const auto path = workstation.directory.path / "upload.bin";
        std::ofstream(path, std::ios::binary) << "ten bytes!";
        return path;
    }

    // What the call should give: the failure, naming the resource it left.
    ErrorObject expected(OstrelLink& link)
    {
        // Every WAVE resource except `stored` counts as made by the failed upload, so it must be
        // the only new one when `left` is set.
        ErrorObject failure = GetParam().failure;
        const auto listed = link.getAvailableResources(ResourceTypeEnum::WAVE);
        EXPECT_TRUE(listed.has_value());
        std::vector<Resource> made;
        std::ranges::copy_if(listed.value_or(std::vector<Resource>{}), std::back_inserter(made),
                             [&](const Resource& r) { return r.getId() != workstation.stored.getId(); });
        EXPECT_EQ(made.size(), GetParam().left ? 1u : 0u);
        if (GetParam().left && made.size() == 1) {
            // The added parameters are numbered after the failure's own. For `refused`, which has
            // three parameters, next is 3 and the message ends "the resource '{3}' ({4}) is left
            // on the workstation", with the resource's name and id appended. For `timedOut`, which
            // has none, the numbers are {0} and {1}.
            const std::size_t next = failure.message_parameters.size();
            failure.message += ", the resource '{" + std::to_string(next) + "}' ({" + std::to_string(next + 1) +
                               "}) is left on the workstation";
            failure.message_parameters.push_back(toErrorParameter(made.front().getName()));
            failure.message_parameters.push_back(toErrorParameter(made.front().getId()));
        }
        return failure;
    }

    // An answered case gets failedReply back; an unanswered one gets no reply, so the link's
    // time-out ends the request.
    void script()
    {
        json::object action{{"do", GetParam().path}};
        if (GetParam().answered) {
            action["reply"] = json::parse(failedReply);
        } else {
            action["no_reply"] = true;
        }
        workstation.simulator.call("script", action);
    }

    // Runs the failing upload on a connection of the class given.
    template <class Link>
    void expectTheErrorOfWhatFailed()
    {
        const auto link = connectedTo<Link>(workstation);
        // The short 100 ms time-out makes an unanswered request end quickly as
        // OPERATION_TIMED_OUT. It is raised to 2000 ms before `expected` lists the resources, so
        // that listing is not cut short.
        link->setRequestTimeout(100);
        script();

        const ErrorObject failure = uploadFailure(*link);

        link->setRequestTimeout(2000);
        EXPECT_EQ(failure, expected(*link));
    }

    Workstation workstation;
};

// Every failure of a creation or of an upload is the error of what failed; one
// that came after the resource was made names it, so that it can be deleted.
TEST_P(FailedUpload, IsTheErrorOfWhatFailedNamingTheResourceLeft)
{
    expectTheErrorOfWhatFailed<OstrelLink>();
}

TEST_P(FailedUpload, IsThrownByTheExceptionVariant)
{
    expectTheErrorOfWhatFailed<OstrelLinkExc>();
}

// `refused` is the error that failedReply carries; `timedOut` is the error an unanswered request
// gives.
const ErrorObject refused(ErrorCodeEnum::ID_NOT_FOUND, "could not find {0} with {1} '{2}'", "thing", "id", "x-1");
const ErrorObject timedOut(ErrorCodeEnum::OPERATION_TIMED_OUT, "operation timed out");

// Creation failures leave nothing behind. The append failures come from file uploads after the
// resource was created, so they leave one resource, which the error must name.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedUpload,
    testing::Values(FailedUploadCase{"creation_refused", "/WAVE/create", true, false, refused, false},
                    FailedUploadCase{"creation_unanswered", "/WAVE/create", false, false, timedOut, false},
                    FailedUploadCase{"file_creation_refused", "/WAVE/create", true, true, refused, false},
                    FailedUploadCase{"file_creation_unanswered", "/WAVE/create", false, true, timedOut, false},
                    FailedUploadCase{"append_refused", "/WAVE/append", true, true, refused, true},
                    FailedUploadCase{"append_unanswered", "/WAVE/append", false, true, timedOut, true}),
    CaseName());

// A path, the reply to script on it, and the call that reads that reply.
struct UnreadableRecordCase {
    const char* name;
    const char* path;
    const char* reply;
    std::function<ErrorObject(OstrelLink&, Workstation&)> call;
};

class UnreadableRecord : public testing::TestWithParam<UnreadableRecordCase> {};

// A reply whose record lacks a member, or holds one of another kind, is an
// error of the reply, JSON_MALFORMED, on both classes: nothing else escapes.
TEST_P(UnreadableRecord, IsMalformedOnBothClasses)
{
    // Both links share one workstation. The script is set anew before each link's call, so each
    // call meets the broken reply.
    Workstation workstation;
    const auto& c = GetParam();
    const auto link = connectedTo<OstrelLink>(workstation);
    const auto raising = connectedTo<OstrelLinkExc>(workstation);
    // The cast gives both pointers one type, so the braced list can be an initializer_list of
    // OstrelLink pointers.
    for (OstrelLink* used : {link.get(), static_cast<OstrelLink*>(raising.get())}) {
        workstation.simulator.call("script", {{"do", c.path}, {"reply", json::parse(c.reply)}});
        ErrorObject error;
        EXPECT_NO_THROW(error = givenOrThrown([&] { return c.call(*used, workstation); })) << c.name;
        EXPECT_EQ(error.code, ErrorCodeEnum::JSON_MALFORMED) << testing::PrintToString(error);
    }
}

// Each reply breaks one record: a missing member, a member of another kind, a negative size or
// total, or job_meta given as an object instead of text.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableRecord,
    testing::Values(
        UnreadableRecordCase{"status_without_a_member", "/status",
                             R"({"workstation_status": {"busy": false, "uptime": 5}})",
                             [](OstrelLink& l, Workstation&) { return errorOf(l.getWorkstationStatus()); }},
        UnreadableRecordCase{"own_connection_without_a_member", "/connection/id",
                             R"({"connection": {"connection_id": "c", "connected_since": "t", "remote_addr": "h",
                                 "remote_port": 1, "target": "/default", "using_tls": false}})",
                             [](OstrelLink& l, Workstation&) { return errorOf(l.getOwnConnectionInfo()); }},
        UnreadableRecordCase{"connection_list_entry_of_another_kind", "/connection/list",
                             R"({"connections": [{"connection_id": 7}]})",
                             [](OstrelLink& l, Workstation&) { return errorOf(l.getEcwConnectionList()); }},
        UnreadableRecordCase{"created_resource_of_negative_size", "/WAVE/create",
                             R"({"resource": {"resource_id": "r-1", "size": -1}})",
                             [](OstrelLink& l, Workstation&) {
                                 return errorOf(l.createResource(ResourceTypeEnum::WAVE, "n"));
                             }},
        UnreadableRecordCase{"listed_resource_of_negative_size", "/WAVE/list",
                             R"({"resources": [{"resource_id": "r-1", "size": -1}]})",
                             [](OstrelLink& l, Workstation&) {
                                 return errorOf(l.getAvailableResources(ResourceTypeEnum::WAVE));
                             }},
        UnreadableRecordCase{"described_resource_of_negative_size", "/WAVE/info",
                             R"({"resource": {"resource_id": "r-1", "size": -1}})",
                             [](OstrelLink& l, Workstation&) {
                                 // Built from the id that the scripted reply names, so the reply
                                 // describes the very resource that was asked about.
                                 Resource resource = Resource::fromId(ResourceTypeEnum::WAVE, "r-1");
                                 return l.getUpdatedResourceInfo(resource);
                             }},
        UnreadableRecordCase{"piece_of_negative_total", "/WAVE/get", R"({"data": "", "resource_total_size": -1})",
                             retrievePart},
        UnreadableRecordCase{"job_result_of_negative_size", "/JOB_RESULT/list",
                             R"({"resources": [{"resource_id": "r-1", "job_id": "job-55555", "size": -1}]})",
                             [](OstrelLink& l, Workstation&) { return resultOf(l); }},
        UnreadableRecordCase{"job_meta_not_text", "/job/info",
                             R"({"job_info": {"job_id": "job-55555", "status": "RUNNING", "job_meta": {"a": 1}}})",
                             [](OstrelLink& l, Workstation&) {
                                 TestJob job;
                                 job.setJobId(resultJobId);
                                 return errorOf(l.getJobInfo(job));
                             }}),
    CaseName());

struct NegativeTimeoutCase {
    const char* name;
    // Whether the time-out is set before the connect, for the session to come, or on the live session.
    bool beforeConnect;
};

class NegativeRequestTimeout : public testing::TestWithParam<NegativeTimeoutCase> {};

// A negative request time-out ("for ever", as poll() reads -1) sets no time
// limit, as 0 does: a reply that takes its time still comes, and a job's
// start waits for its reply, which gives the job its id.
TEST_P(NegativeRequestTimeout, SetsNoTimeLimit)
{
    // Two cases: one sets the time-out before the session exists, the other on the live session,
    // so each path that takes the value is exercised.
    Workstation workstation;
    OstrelLink link("127.0.0.1", workstation.simulator.portText(), 0, "", "");
    if (GetParam().beforeConnect) {
        link.setRequestTimeout(-1);
    }
    ASSERT_EQ(link.connect(), ErrorObject{});
    if (!GetParam().beforeConnect) {
        link.setRequestTimeout(-1);
    }
    // The simulator answers the settings query only after 0.2 s, so any time limit set by -1 would
    // show as a failed call.
    workstation.simulator.call("script",
                               {{"do", "/settings/get"}, {"delay", 0.2}, {"reply", {{"settings", {{"level", 1}}}}}});

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(errorOf(link.getSettings()), ErrorObject{});
    // The elapsed time of at least 200 ms shows that the reply really was waited for, not given
    // some other way.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
    TestJob job;
    // The job's start must wait for its reply: a finished status and an id of at least five
    // characters show that the reply gave the job its id.
    const ErrorObject ran = link.doJob(job);
    EXPECT_EQ(ran, ErrorObject{}) << ran.getMessageFormatted();
    EXPECT_EQ(job.lastJobInfoCopy().status, JobStatusEnum::FINISHED);
    EXPECT_GE(job.lastJobInfoCopy().job_id.size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Cases, NegativeRequestTimeout,
                         testing::Values(NegativeTimeoutCase{"set_before_connecting", true},
                                         NegativeTimeoutCase{"set_while_connected", false}),
                         CaseName());

// id(2000) is asked on a link that was never connected. It must make exactly one plain HTTP
// request, open no session connection on the simulator, and leave the link unconnected.
TEST(OstrelLinkIdentity, IsAskedOverPlainHttpWithoutASession)
{
    Workstation workstation;
    OstrelLink link("127.0.0.1", workstation.simulator.portText(), 0, "", "");

    const auto info = link.id(2000);

    ASSERT_TRUE(info.has_value()) << testing::PrintToString(info.error());
    EXPECT_EQ(info->serial_number, "SIM-000042");
    EXPECT_EQ(workstation.simulator.call("http_requests", {{"count", 1}}).at("requests").as_array().size(), 1u);
    EXPECT_FALSE(link.isConnected());
    EXPECT_EQ(workstation.simulator.call("connections").at("count"), 0);
}
