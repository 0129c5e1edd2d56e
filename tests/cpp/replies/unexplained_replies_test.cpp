// Every reader of a reply, given a failure that says nothing of how it failed,
// or a record it cannot take: never success, and never an exception.
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <functional>
#include <string>

#include "json_common/configuration/device/workstationinfo_reply.hpp"
#include "json_common/configuration/settings_reply.hpp"
#include "json_common/protocol/replyreader.hpp"
#include "json_common/resources/resource_reply.hpp"
#include "ostrel_link_json/jobs/common/jobinfo_reply.hpp"
#include "ostrel_link_json/mev/datasets/jobresultheader.hpp"
#include "ostrel_link_json/workstationstatus_reply.hpp"
#include "reply_rows.hpp"

namespace json = boost::json;
using namespace ReplyRows;

namespace {

// What a reader makes of a reply, as an error: NONE when it gives a value.
using ReplyReader = std::function<ErrorObject(const json::object&)>;

// The job-start reader's error is not an ErrorObject. It is turned into a JSON value and read back
// as one, so it can be compared like the other readers' errors.
ErrorObject startError(const json::object& reply)
{
    const auto read = readJobStartReply(reply);
    return read ? ErrorObject{} : json::value_to<ErrorObject>(json::value(read.error()));
}

// A job list entry can fail outright, or it can be read with an "unreadable" error attached.
// Either counts as this reader's error; an entry read cleanly gives an empty ErrorObject.
ErrorObject listedError(const json::object& reply)
{
    const auto read = readJobListEntry(reply, "job-55555");
    if (!read) {
        return read.error();
    }
    return read->unreadable.value_or(ErrorObject{});
}

// Runs the update reader for one setting with a value and returns that setting's failure reason.
// This fits the per-setting outcome into the same shape as the other readers.
ErrorObject updateReason(const json::object& reply)
{
    SettingsSet settings;
    settings["display_brightness"].assignInt(60);
    readSettingsUpdateReply(reply, settings);
    return settings["display_brightness"].getUpdateFailureReason();
}

// The reply's "header" becomes the header of a DATASET_AC result before the header reader runs.
// `at` throws when there is no "header", so this is only given replies that have one.
ErrorObject resultHeaderError(const json::object& reply)
{
    ResourceInfo result;
    result.sub_type = ResourceSubTypeEnum::DATASET_AC;
    result.header = std::make_shared<const json::value>(reply.at("header"));
    return errorOf(readJobResultHeader(result));
}

// One reader under test. The name labels its failures.
struct ReaderRow {
    const char* name;
    ReplyReader read;
};

// The order matters: UnreadableRecord rows take readers by index. For example, 3 is
// workstation_status, 4 is connection_list, 7 is created_resource and 14 is job_info, so inserting
// or moving an entry points those rows at the wrong reader. The outcome and check-parameters
// readers already return an ErrorObject.
const std::vector<ReaderRow> READERS = {
    {"outcome", [](const json::object& r) { return readOutcomeReply(r); }},
    {"workstation_info", [](const json::object& r) { return errorOf(readWorkstationInfoReply(r)); }},
    {"identity", [](const json::object& r) { return errorOf(readIdentityReply(r)); }},
    {"workstation_status", [](const json::object& r) { return errorOf(readWorkstationStatusReply(r)); }},
    {"connection_list", [](const json::object& r) { return errorOf(readConnectionListReply(r)); }},
    {"own_connection", [](const json::object& r) { return errorOf(readOwnConnectionReply(r)); }},
    {"settings", [](const json::object& r) { return errorOf(readSettingsReply(r)); }},
    {"created_resource", [](const json::object& r) { return errorOf(readCreatedResourceReply(r)); }},
    {"resource_list", [](const json::object& r) { return errorOf(readResourceListReply(r)); }},
    {"job_result_list", [](const json::object& r) { return errorOf(readJobResultListReply(r, "job-55555")); }},
    {"resource_info", [](const json::object& r) { return errorOf(readResourceInfoReply(r, "r-1")); }},
    {"resource_piece", [](const json::object& r) { return errorOf(readResourcePieceReply(r)); }},
    {"job_start", startError},
    {"check_parameters", [](const json::object& r) { return readCheckParametersReply(r); }},
    {"job_info", [](const json::object& r) { return errorOf(readJobInfoReply(r, "job-55555")); }},
    {"job_list", [](const json::object& r) { return errorOf(readJobListReply(r)); }},
    {"job_list_entry", listedError},
};

// Both failures carry the NONE code; the second also has a different message and message
// parameters. Neither may turn the failure into a success or into the NONE error.
const std::vector<const char*> FAILURES_THAT_SAY_NOTHING = {
    R"({"status": "FAILED", "error": {"number": 0, "code": "NONE", "message": "no error occoured"}})",
    R"({"status": "FAILED", "error": {"number": 0, "code": "NONE", "message": "done", "message_parameters": [1]}})",
};

} // namespace

// A reply "FAILED" whose error is the NONE error has failed all the same,
// without saying how: UNKNOWN_ERR, as a failure without an error.
TEST(UnexplainedFailure, IsAnUnknownErrorForEveryReader)
{
    // Each of the 17 readers meets both failures, which makes 34 checks, each labelled with the
    // reader and the reply.
    for (const auto& [name, read] : READERS) {
        for (const char* failure : FAILURES_THAT_SAY_NOTHING) {
            EXPECT_EQ(read(replyWith(failure)), unknownError) << name << ": " << failure;
        }
    }
}

// So is the outcome of a setting that failed with the NONE error.
TEST(UnexplainedFailure, FailsASettingWithAnUnknownError)
{
    // The per-setting path: one setting failing with the NONE error gets unknownError as its
    // reason.
    EXPECT_EQ(updateReason(replyWith(R"({"settings": {"display_brightness": {"status": "FAILED",
                  "error": {"number": 0, "code": "NONE", "message": "no error occoured"}}}})")),
              unknownError);
}

// One row: a reader, the reply members it gets, and the text that must fill the {0} of the
// JSON_MALFORMED error.
struct UnreadableCase {
    const char* name;
    ReplyReader read;
    const char* reply;
    const char* why;
};

class UnreadableRecord : public testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableRecord, IsMalformedNamingWhatCannotBeRead)
{
    const auto& c = GetParam();
    ErrorObject read;
    // The reader must report the record as an error, not throw. `read` lives outside the assertion
    // so the comparison below can use it.
    ASSERT_NO_THROW(read = c.read(replyWith(c.reply)));
    EXPECT_EQ(read, ErrorObject(ErrorCodeEnum::JSON_MALFORMED, "json malformed: {0}", c.why));
}

namespace {

// A connection record complete except for "user_agent"; CONNECTION below is the complete form.
const char* const CONNECTION_WITHOUT_USER_AGENT = R"({"connection_id": "a", "connected_since": "t",
    "remote_addr": "127.0.0.1", "remote_port": 1, "target": "/default", "using_tls": false})";
const char* const CONNECTION = R"({"connection_id": "a", "connected_since": "t", "remote_addr": "127.0.0.1",
    "remote_port": 1, "target": "/default", "user_agent": "u", "using_tls": false})";

// The list's first entry is complete, so the error must name index [1], the entry given as
// `second`.
std::string connections(const char* second)
{
    return std::string(R"({"connections": [)") + CONNECTION + ", " + second + "]}";
}

// Both strings are defined before the rows that keep their c_str(), and they live for the whole
// program, so the pointers those rows hold stay valid.
const std::string CONNECTION_LIST_WITHOUT_USER_AGENT = connections(CONNECTION_WITHOUT_USER_AGENT);
const std::string OWN_CONNECTION_WITHOUT_USER_AGENT =
    std::string(R"({"connection": )") + CONNECTION_WITHOUT_USER_AGENT + "}";

// A result header whose "number_of_rows" is -1; the row expects that count to be what is named as
// unreadable.
const char* const IMPEDANCE_HEADER = R"({"header": {"job_info": {"job_id": "job-55555"}, "number_of_rows": -1,
    "job_data_header": {"measurement_type": "Impedance", "measurement_type_short": "EIS",
    "meta": {"dimensions": ["frequency"], "units": ["Hz"]}, "impedances": [], "async_paths": [],
    "paths": [], "potentiostats": []}}})";

} // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableRecord,
    testing::Values(
        UnreadableCase{"status_without_a_member", READERS[3].read,
                       R"({"workstation_status": {"busy": true, "uptime": 1}})",
                       R"(the reply's "workstation_status" member "last_dc_calibration" is missing)"},
        UnreadableCase{"status_member_of_another_kind", READERS[3].read,
                       R"({"workstation_status": {"busy": true, "uptime": 1, "last_dc_calibration": 0}})",
                       R"(the reply's "workstation_status" member "last_dc_calibration" cannot be read: value is not a string)"},
        UnreadableCase{"listed_connection_without_a_member", READERS[4].read,
                       CONNECTION_LIST_WITHOUT_USER_AGENT.c_str(),
                       R"(the reply's "connections"[1] member "user_agent" is missing)"},
        UnreadableCase{"listed_connection_not_an_object", READERS[4].read, R"({"connections": [7]})",
                       R"(the reply's "connections"[0] is not an object)"},
        UnreadableCase{"own_connection_without_a_member", READERS[5].read,
                       OWN_CONNECTION_WITHOUT_USER_AGENT.c_str(),
                       R"(the reply's "connection" member "user_agent" is missing)"},
        UnreadableCase{"created_resource_of_negative_size", READERS[7].read,
                       R"({"resource": {"resource_id": "r-1", "size": -1}})",
                       R"(the reply's "resource" member "size" cannot be read: not exact)"},
        UnreadableCase{"listed_resource_of_fractional_size", READERS[8].read,
                       R"({"resources": [{"resource_id": "r-1", "size": 1}, {"resource_id": "r-2", "size": 2.5}]})",
                       R"(the reply's "resources"[1] member "size" cannot be read: not exact)"},
        UnreadableCase{"listed_job_result_of_negative_size", READERS[9].read,
                       R"({"resources": [{"resource_id": "r-1", "job_id": "job-55555", "size": -1}]})",
                       R"(the reply's "resources"[0] member "size" cannot be read: not exact)"},
        UnreadableCase{"resource_info_of_negative_size", READERS[10].read,
                       R"({"resource": {"resource_id": "r-1", "size": -1}})",
                       R"(the reply's "resource" member "size" cannot be read: not exact)"},
        UnreadableCase{"piece_of_negative_total", READERS[11].read, R"({"data": "", "resource_total_size": -1})",
                       R"(the reply's "resource_total_size" cannot be read: not exact)"},
        UnreadableCase{"created_resource_of_text_size", READERS[7].read,
                       R"({"resource": {"resource_id": "r-1", "size": "300"}})",
                       R"(the reply's "resource" member "size" cannot be read: not a number)"},
        UnreadableCase{"listed_resource_of_array_size", READERS[8].read,
                       R"({"resources": [{"resource_id": "r-1", "size": 1}, {"resource_id": "r-2", "size": [300]}]})",
                       R"(the reply's "resources"[1] member "size" cannot be read: not a number)"},
        UnreadableCase{"listed_job_result_of_text_size", READERS[9].read,
                       R"({"resources": [{"resource_id": "r-1", "job_id": "job-55555", "size": "300"}]})",
                       R"(the reply's "resources"[0] member "size" cannot be read: not a number)"},
        UnreadableCase{"resource_info_of_null_size", READERS[10].read,
                       R"({"resource": {"resource_id": "r-1", "size": null}})",
                       R"(the reply's "resource" member "size" cannot be read: not a number)"},
        UnreadableCase{"setting_outcome_without_status", updateReason,
                       R"({"settings": {"display_brightness": {}}})",
                       R"(the reply's "settings" member "display_brightness" member "status" is missing)"},
        UnreadableCase{"setting_outcome_status_not_text", updateReason,
                       R"({"settings": {"display_brightness": {"status": true}}})",
                       R"(the reply's "settings" member "display_brightness" member "status" cannot be read: value is not a string)"},
        UnreadableCase{"job_info_meta_not_text", READERS[14].read,
                       R"({"job_info": {"job_id": "job-55555", "status": "RUNNING", "job_meta": {"a": 1}}})",
                       R"(the reply's "job_info" member "job_meta" cannot be read: value is not a string)"},
        UnreadableCase{"result_rows_negative", resultHeaderError, IMPEDANCE_HEADER,
                       R"(the result data header's "number_of_rows" cannot be read: not exact)"}),
    CaseName());
