/*
 * Checks how OstrelLink and its throwing variant OstrelLinkExc answer when connect is never
 * called. Every operation must then give the connection-not-established error, leave its outputs
 * and the job's last job information as each case names, and leave the link DISCONNECTED. In the
 * case table only doJob moves the job to FAILED with NOT_CONNECTED. The file then checks which
 * doJob error codes the throwing variant suppresses, how an exception turns its error into text,
 * the flag bit operations, and the revision and protocol version the link reports. Each case is a
 * small named struct that CaseName turns into a test name.
 */
#include <gtest/gtest.h>

#include "support/named_case.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>

#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/library_revision.hpp"
#include "ostrel_link_json/ostrellinkexc.hpp"
#include "support/test_job.hpp"

// The cases of this file, apart from those of the program's other files, which the unity build
// compiles in the same unit.
namespace ostrellink_test {

namespace {

// The one answer every offline operation must give; the cases compare whole ErrorObjects with ==,
// so a different code or message fails them.
const ErrorObject notConnected = ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_NOT_ESTABLISHED>();

// Brings calls that return std::expected down to the ErrorObject the offline cases compare.
template <class T>
ErrorObject errorOf(const std::expected<T, ErrorObject>& result)
{
    // A value counts as no error, a default ErrorObject, so a call that wrongly succeeded fails
    // the comparison with notConnected.
    return result ? ErrorObject{} : result.error();
}

// A handle built only from a type and an id, with no name; the updated_resource_info case checks
// that the name is still empty after the call.
const Resource stored = Resource::fromId(ResourceTypeEnum::WAVE, "resource-1");
// The download case checks that the parent directory of this path was never created, which is
// stronger than checking that the file is absent.
const std::filesystem::path nowhere = std::filesystem::temp_directory_path() / "ostrel-never-written" / "file.bin";

// A setting that went through an update once; a later update keeps nothing of its outcome.
SettingsSet updatedSettings()
{
    // The setting ends with the value 2, marked as successfully updated and carrying a
    // STOPPED_MANUALLY failure reason, so a later failed update has to clear the flag and replace
    // the reason for the check to pass.
    SettingsSet settings;
    settings["level"].assignInt(2).setSuccessfullyUpdated(true);
    settings["level"].setUpdateFailureReason(ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>());
    return settings;
}

} // namespace

// One offline case: an operation run on a never-connected link and a job, and the status and
// status detail the job's last job information must show afterwards.
struct OfflineCase {
    const char* name;
    // Returns the ErrorObject that the test compares with notConnected; cases with outputs also
    // check those outputs inside the lambda.
    std::function<ErrorObject(OstrelLink&, TestJob&)> operation;
    // How the job's last job information looks afterwards.
    JobStatusEnum jobStatus;
    JobStatusDetailEnum jobStatusDetail;
};

class NeverConnected : public testing::TestWithParam<OfflineCase> {};

// The link is built but never connected, so each case must answer without opening a session and
// leave the connection status DISCONNECTED.
TEST_P(NeverConnected, AnswersWithoutASessionAndTouchesOnlyWhatItSays)
{
    OstrelLink link("127.0.0.1", "1", 0, "", "");
    TestJob job;
    // The job is given an id so that calls naming the job have one to send; its last job
    // information is read once the operation has run.
    job.setJobId("job-12345");

    EXPECT_EQ(GetParam().operation(link, job), notConnected);
    EXPECT_EQ(job.lastJobInfoCopy().status, GetParam().jobStatus);
    EXPECT_EQ(job.lastJobInfoCopy().status_detail, GetParam().jobStatusDetail);
    EXPECT_FALSE(link.isConnected());
    EXPECT_EQ(link.getConnectionStatus(), OstrelLinkConnectionStatusEnum::DISCONNECTED);
}

using enum JobStatusEnum;
using enum JobStatusDetailEnum;

// do_job alone expects FAILED with NOT_CONNECTED; every other entry expects UNKNOWN with
// FAILED_TO_CREATE.
INSTANTIATE_TEST_SUITE_P(
    Cases, NeverConnected,
    testing::Values(
        OfflineCase{"do_job_marks_the_job", [](OstrelLink& l, TestJob& j) { return l.doJob(j); }, FAILED, NOT_CONNECTED},
        OfflineCase{"wait_for_job", [](OstrelLink& l, TestJob& j) { return l.waitForJobToFinish(j); }, UNKNOWN,
                    FAILED_TO_CREATE},
        OfflineCase{"check_job_parameters", [](OstrelLink& l, TestJob& j) { return l.checkJobParameters(j); },
                    UNKNOWN, FAILED_TO_CREATE},
        OfflineCase{"job_info", [](OstrelLink& l, TestJob& j) { return errorOf(l.getJobInfo(j)); }, UNKNOWN,
                    FAILED_TO_CREATE},
        OfflineCase{"job_info_list", [](OstrelLink& l, TestJob&) { return errorOf(l.getJobInfoList(true)); },
                    UNKNOWN, FAILED_TO_CREATE},
        OfflineCase{"job_result_data", [](OstrelLink& l, TestJob& j) { return errorOf(l.getJobResultData(j)); },
                    UNKNOWN, FAILED_TO_CREATE},
        OfflineCase{"settings", [](OstrelLink& l, TestJob&) { return errorOf(l.getSettings()); }, UNKNOWN,
                    FAILED_TO_CREATE},
        OfflineCase{"workstation_info", [](OstrelLink& l, TestJob&) { return errorOf(l.getWorkstationInfo()); },
                    UNKNOWN, FAILED_TO_CREATE},
        OfflineCase{"workstation_status", [](OstrelLink& l, TestJob&) { return errorOf(l.getWorkstationStatus()); },
                    UNKNOWN, FAILED_TO_CREATE},
        OfflineCase{"own_connection", [](OstrelLink& l, TestJob&) { return errorOf(l.getOwnConnectionInfo()); },
                    UNKNOWN, FAILED_TO_CREATE},
        OfflineCase{"connection_list", [](OstrelLink& l, TestJob&) { return errorOf(l.getEcwConnectionList()); },
                    UNKNOWN, FAILED_TO_CREATE},
        OfflineCase{"drop_connection", [](OstrelLink& l, TestJob&) { return l.dropEcwConnection({}); }, UNKNOWN,
                    FAILED_TO_CREATE},
        OfflineCase{"create_resource",
                    [](OstrelLink& l, TestJob&) { return errorOf(l.createResource(ResourceTypeEnum::WAVE, "r")); },
                    UNKNOWN, FAILED_TO_CREATE},
        OfflineCase{"create_resource_from_file",
                    [](OstrelLink& l, TestJob&) {
                        return errorOf(l.createResourceFromFile(ResourceTypeEnum::WAVE, nowhere, ""));
                    },
                    UNKNOWN, FAILED_TO_CREATE},
        OfflineCase{"append_to_resource",
                    [](OstrelLink& l, TestJob&) { return l.appendToResource(stored, std::vector<std::uint8_t>{1}); },
                    UNKNOWN, FAILED_TO_CREATE},
        OfflineCase{"retrieve_resource_leaves_the_output",
                    [](OstrelLink& l, TestJob&) {
                        // The output starts with one byte, 7; a failed retrieval must leave it as
                        // it was, neither cleared nor resized.
                        std::vector<std::uint8_t> output{7};
                        const auto error = l.retrieveResource(stored, output, 0, 0);
                        EXPECT_EQ(output, std::vector<std::uint8_t>{7});
                        return error;
                    },
                    UNKNOWN, FAILED_TO_CREATE},
        OfflineCase{"retrieve_full_resource_leaves_the_output",
                    [](OstrelLink& l, TestJob&) {
                        // Both the resource handle and the string output must come through the
                        // failed call unchanged.
                        Resource resource = stored;
                        std::string output = "old";
                        const auto error = l.retrieveFullResource(resource, output, 0);
                        EXPECT_EQ(output, "old");
                        return error;
                    },
                    UNKNOWN, FAILED_TO_CREATE},
        OfflineCase{"download_resource_to_file_writes_nothing",
                    [](OstrelLink& l, TestJob&) {
                        // Checking the parent directory means the call may not create the
                        // directory either, not only the file.
                        const auto error = l.downloadResourceToFile(stored, nowhere);
                        EXPECT_FALSE(std::filesystem::exists(nowhere.parent_path()));
                        return error;
                    },
                    UNKNOWN, FAILED_TO_CREATE},
        OfflineCase{"delete_resource", [](OstrelLink& l, TestJob&) { return l.deleteResource(stored); }, UNKNOWN,
                    FAILED_TO_CREATE},
        OfflineCase{"available_resources",
                    [](OstrelLink& l, TestJob&) { return errorOf(l.getAvailableResources(ResourceTypeEnum::WAVE)); },
                    UNKNOWN, FAILED_TO_CREATE},
        OfflineCase{"updated_resource_info_leaves_the_handle",
                    [](OstrelLink& l, TestJob&) {
                        // A failed refresh writes nothing into the handle: it keeps its id and its
                        // empty name.
                        Resource resource = stored;
                        const auto error = l.getUpdatedResourceInfo(resource);
                        EXPECT_EQ(resource.getId(), stored.getId());
                        EXPECT_EQ(resource.getName(), "");
                        return error;
                    },
                    UNKNOWN, FAILED_TO_CREATE},
        OfflineCase{"stop", [](OstrelLink& l, TestJob&) { return l.sendStop(QueueStopModeEnum::QUEUE_STOP_MODE_FLUSH); },
                    UNKNOWN, FAILED_TO_CREATE},
        OfflineCase{"update_settings_marks_every_setting",
                    [](OstrelLink& l, TestJob&) {
                        // Indexing "left_out" creates a setting with no value. Both settings must
                        // come back with success cleared and notConnected as their reason, while
                        // level keeps its value 2.
                        SettingsSet settings = updatedSettings();
                        settings["left_out"];
                        l.updateSettings(settings);
                        EXPECT_EQ(settings["level"].getIntValue(), 2);
                        EXPECT_FALSE(settings["level"].successfullyUpdated());
                        EXPECT_FALSE(settings["left_out"].successfullyUpdated());
                        EXPECT_EQ(settings["left_out"].getUpdateFailureReason(), notConnected);
                        // Returns level's reason so the shared check compares it with
                        // notConnected.
                        return settings["level"].getUpdateFailureReason();
                    },
                    UNKNOWN, FAILED_TO_CREATE},
        OfflineCase{"cancel_and_disconnect_do_nothing",
                    [](OstrelLink& l, TestJob&) {
                        // Neither call returns an error, so the case returns notConnected itself
                        // for the shared comparison; what it checks is that neither call throws
                        // and that the link stays disconnected.
                        l.cancelPendingOperations();
                        l.disconnect();
                        return notConnected;
                    },
                    UNKNOWN, FAILED_TO_CREATE}),
    CaseName());

// The throwing variant throws an OstrelLinkException holding the same error, with what() giving
// the formatted message. The job is still marked FAILED with NOT_CONNECTED, even though doJob
// never returned.
TEST(NeverConnected, TheExceptionVariantThrowsTheSameAnswersAndStillMarksTheJob)
{
    OstrelLinkExc link("127.0.0.1", "1", 0, "", "");
    TestJob job;
    try {
        link.doJob(job);
        // Reached only if doJob returned instead of throwing.
        ADD_FAILURE() << "doJob did not throw";
    } catch (const OstrelLinkException& e) {
        EXPECT_EQ(e.getErrorObject(), notConnected);
        EXPECT_STREQ(e.what(), "no network connection has been established yet");
    }
    EXPECT_EQ(job.lastJobInfoCopy().status, FAILED);
    EXPECT_EQ(job.lastJobInfoCopy().status_detail, NOT_CONNECTED);
    EXPECT_THROW(link.waitForJobToFinish(job), OstrelLinkException);
    EXPECT_THROW(link.checkJobParameters(job), OstrelLinkException);
    EXPECT_THROW(link.getJobInfo(job), OstrelLinkException);
    EXPECT_THROW(link.getJobInfoList(false), OstrelLinkException);
    EXPECT_THROW(link.sendStop(QueueStopModeEnum::QUEUE_STOP_MODE_CONTINUE), OstrelLinkException);
    // Disconnecting a link that never connected does not throw.
    EXPECT_NO_THROW(link.disconnect());
    EXPECT_FALSE(link.isConnected());
}

// throws tells whether the call must throw; update_settings and retrieve_full_resource do not, and
// report through the settings or through their return value instead.
struct OfflineThrowCase {
    const char* name;
    std::function<void(OstrelLinkExc&, TestJob&)> operation;
    bool throws;
};

class NeverConnectedExc : public testing::TestWithParam<OfflineThrowCase> {};

// A case fails if it throws when it should not, or returns when it should throw; any error it
// throws must still be notConnected.
TEST_P(NeverConnectedExc, ThrowsTheNotConnectedErrorUnlessTheOperationNeverThrows)
{
    OstrelLinkExc link("127.0.0.1", "1", 0, "", "");
    TestJob job;
    job.setJobId("job-12345");
    try {
        GetParam().operation(link, job);
        EXPECT_FALSE(GetParam().throws) << "nothing thrown";
    } catch (const OstrelLinkException& e) {
        EXPECT_TRUE(GetParam().throws) << e.what();
        EXPECT_EQ(e.getErrorObject(), notConnected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NeverConnectedExc,
    testing::Values(
        OfflineThrowCase{"job_result_data", [](OstrelLinkExc& l, TestJob& j) { (void)l.getJobResultData(j); }, true},
        OfflineThrowCase{"update_settings",
                         [](OstrelLinkExc& l, TestJob&) {
                             // The throwing variant does not throw here; the failure is written
                             // onto each setting instead.
                             SettingsSet settings = updatedSettings();
                             l.updateSettings(settings);
                             EXPECT_EQ(settings["level"].getUpdateFailureReason(), notConnected);
                         },
                         false},
        OfflineThrowCase{"stop",
                         [](OstrelLinkExc& l, TestJob&) { (void)l.sendStop(QueueStopModeEnum::QUEUE_STOP_MODE_FLUSH); },
                         true},
        OfflineThrowCase{"settings", [](OstrelLinkExc& l, TestJob&) { (void)l.getSettings(); }, true},
        OfflineThrowCase{"workstation_info", [](OstrelLinkExc& l, TestJob&) { (void)l.getWorkstationInfo(); }, true},
        OfflineThrowCase{"workstation_status", [](OstrelLinkExc& l, TestJob&) { (void)l.getWorkstationStatus(); },
                         true},
        OfflineThrowCase{"own_connection", [](OstrelLinkExc& l, TestJob&) { (void)l.getOwnConnectionInfo(); }, true},
        OfflineThrowCase{"connection_list", [](OstrelLinkExc& l, TestJob&) { (void)l.getEcwConnectionList(); },
                         true},
        OfflineThrowCase{"drop_connection", [](OstrelLinkExc& l, TestJob&) { (void)l.dropEcwConnection({}); }, true},
        OfflineThrowCase{"create_resource",
                         [](OstrelLinkExc& l, TestJob&) { (void)l.createResource(ResourceTypeEnum::WAVE, "r"); }, true},
        OfflineThrowCase{"create_resource_from_file",
                         [](OstrelLinkExc& l, TestJob&) {
                             (void)l.createResourceFromFile(ResourceTypeEnum::WAVE, nowhere, "");
                         },
                         true},
        OfflineThrowCase{"append_to_resource",
                         [](OstrelLinkExc& l, TestJob&) {
                             (void)l.appendToResource(stored, std::vector<std::uint8_t>{1});
                         },
                         true},
        OfflineThrowCase{"retrieve_resource",
                         [](OstrelLinkExc& l, TestJob&) {
                             std::vector<std::uint8_t> output;
                             (void)l.retrieveResource(stored, output, 0, 0);
                         },
                         true},
        OfflineThrowCase{"retrieve_full_resource",
                         [](OstrelLinkExc& l, TestJob&) {
                             Resource resource = stored;
                             std::string output;
                             // Even in the throwing variant, retrieveFullResource returns its
                             // error instead of throwing.
                             EXPECT_EQ(l.retrieveFullResource(resource, output, 0), notConnected);
                         },
                         false},
        OfflineThrowCase{"download_resource_to_file",
                         [](OstrelLinkExc& l, TestJob&) { (void)l.downloadResourceToFile(stored, nowhere); }, true},
        OfflineThrowCase{"delete_resource", [](OstrelLinkExc& l, TestJob&) { (void)l.deleteResource(stored); }, true},
        OfflineThrowCase{"available_resources",
                         [](OstrelLinkExc& l, TestJob&) { (void)l.getAvailableResources(ResourceTypeEnum::WAVE); },
                         true},
        OfflineThrowCase{"updated_resource_info",
                         [](OstrelLinkExc& l, TestJob&) {
                             Resource resource = stored;
                             (void)l.getUpdatedResourceInfo(resource);
                         },
                         true}),
    CaseName());

// Runs through every code in errorCodeNameTable: a new link suppresses only STOPPED_MANUALLY and
// STOP_CONDITION_TRIGGERED.
TEST(OstrelLinkExc, SuppressesOnlyStoppedManuallyAndStopConditionTriggeredAtFirst)
{
    OstrelLinkExc link("127.0.0.1", "1", 0, "", "");
    for (const auto& [value, name] : errorCodeNameTable()) {
        const bool suppressed = value == ErrorCodeEnum::STOPPED_MANUALLY || value == ErrorCodeEnum::STOP_CONDITION_TRIGGERED;
        EXPECT_EQ(link.isDoJobExceptionSuppressed(value), suppressed) << name;
    }
    // Suppressing and enabling twice each shows that repeating either call changes nothing
    // further, and that each call acts only on the code it is given.
    link.suppressDoJobException(ErrorCodeEnum::OPERATION_TIMED_OUT);
    link.suppressDoJobException(ErrorCodeEnum::OPERATION_TIMED_OUT);
    link.enableDoJobException(ErrorCodeEnum::STOPPED_MANUALLY);
    link.enableDoJobException(ErrorCodeEnum::STOPPED_MANUALLY);
    EXPECT_TRUE(link.isDoJobExceptionSuppressed(ErrorCodeEnum::OPERATION_TIMED_OUT));
    EXPECT_FALSE(link.isDoJobExceptionSuppressed(ErrorCodeEnum::STOPPED_MANUALLY));
    EXPECT_TRUE(link.isDoJobExceptionSuppressed(ErrorCodeEnum::STOP_CONDITION_TRIGGERED));
}

// An error and the exact text that what() must give for it.
struct ExceptionTextCase {
    const char* name;
    ErrorObject error;
    const char* text;
};

class ExceptionText : public testing::TestWithParam<ExceptionTextCase> {};

TEST_P(ExceptionText, IsTheFormattedMessageOrTheMessageAsItCameWithItsParameters)
{
    const OstrelLinkException exception(GetParam().error);
    EXPECT_STREQ(exception.what(), GetParam().text);
    EXPECT_EQ(exception.getErrorObject(), GetParam().error);
    // A copied exception must keep both the same text and the same error object.
    const OstrelLinkException copy = exception;
    EXPECT_STREQ(copy.what(), GetParam().text);
    EXPECT_EQ(copy.getErrorObject(), GetParam().error);
}

// When formatting fails, here a broken format spec or a placeholder {1} with only one parameter,
// the text is the raw message followed by " (parameters: ...)", with string parameters quoted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExceptionText,
    testing::Values(
        ExceptionTextCase{"parameters_put_in",
                          ErrorFactory::makeError<ErrorCodeEnum::ID_NOT_FOUND>("job", "job_id", "job-1"),
                          "could not find job with job_id 'job-1'"},
        ExceptionTextCase{"unformattable_format_string",
                          ErrorObject(ErrorCodeEnum::UNKNOWN_ERR, "broken {0:%} text {", std::int64_t{3}),
                          "broken {0:%} text { (parameters: 3)"},
        ExceptionTextCase{"missing_parameter", ErrorObject(ErrorCodeEnum::JSON_MALFORMED, "json malformed: {1}", "x"),
                          "json malformed: {1} (parameters: \"x\")"},
        // what() is read up to the first NUL: each one shows.
        ExceptionTextCase{"nul_characters_shown",
                          ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_DNS_ERROR>(
                              std::string("127.0.0.1\0evil\0:1994", 20)),
                          "dns error: 127.0.0.1\\0evil\\0:1994"}),
    CaseName());

// The flags the link is built with, the mask passed to testFlag, and the result expected.
struct FlagCase {
    const char* name;
    std::uint32_t flags;
    std::uint32_t mask;
    bool set;
};

class Flags : public testing::TestWithParam<FlagCase> {};

// testFlag holds only when every bit of the mask is set, so a zero mask always holds. With flags 5
// (binary 101), the mask 4 holds but the mask 6 (binary 110) fails, since the bit of value 2 is
// missing.
TEST_P(Flags, TestIsTrueOnlyWhenEveryBitOfTheMaskIsSet)
{
    OstrelLink link("127.0.0.1", "1994", GetParam().flags, "", "");
    EXPECT_EQ(link.testFlag(GetParam().mask), GetParam().set);
}

INSTANTIATE_TEST_SUITE_P(Cases, Flags,
                         testing::Values(FlagCase{"zero_mask", 0, 0, true}, FlagCase{"one_bit", 5, 4, true},
                                         FlagCase{"all_bits", 5, 5, true}, FlagCase{"one_bit_missing", 5, 6, false},
                                         FlagCase{"nothing_set", 0, 1, false}),
                         CaseName());

TEST(Flags, SetAndClearActOnTheGivenBitsOnly)
{
    // Worked through: 1001 set with 0110 gives 1111; clearing 0011 leaves 1100, so the bits 1 and
    // 2 are gone while 4 and 8 stay.
    OstrelLink link("127.0.0.1", "1994", 0b1001, "", "");
    link.setFlag(0b0110);
    EXPECT_TRUE(link.testFlag(0b1111));
    link.clearFlag(0b0011);
    EXPECT_TRUE(link.testFlag(0b1100));
    EXPECT_FALSE(link.testFlag(0b0001));
    EXPECT_FALSE(link.testFlag(0b0010));
}

TEST(OstrelLink, NamesItsRevisionAndProtocolVersion)
{
    // The static revision must equal libraryRevision(), and the supported protocol version is
    // checked as 12.
    EXPECT_EQ(OstrelLink::getLibraryRevision(), libraryRevision());
    EXPECT_EQ(OstrelLink::getSupportedProtocolVersion(), 12u);
}

} // namespace ostrellink_test
