#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "ostrel_link_json/ostrellink.hpp"

// A failure of an OstrelLinkExc operation: the error object, and its formatted
// message as the text of what().
class OstrelLinkException : public std::exception {
public:
    // When the message cannot be formatted with its parameters (a malformed
    // format string from the workstation), the text is the unformatted message.
    // Each NUL of the text shows as "\0", so that what() gives all of it.
    explicit OstrelLinkException(ErrorObject error);

    const char* what() const noexcept override;
    const ErrorObject& getErrorObject() const noexcept { return error; }

private:
    ErrorObject error;
    std::string text;
};

// OstrelLink with exceptions in place of error results. Ends of a job that are
// normal ends of a measurement (by default a stop condition that fired, a stop
// by the user) come back as values from doJob and waitForJobToFinish instead.
// sendStop throws the error of a stop that could not be sent. updateSettings
// throws nothing: its outcome is per setting, in the set. disconnect,
// retrieveFullResource, getConnectionStatus and isConnected never throw, and
// neither do cancelPendingOperations and id (which returns its error), but in
// a process that did not make the object (see OstrelLink).
//
// Thread safety as OstrelLink's: any thread may call any member at any time; the
// set of suppressed codes has a lock of its own.
//
// Object lifetimes: the destructor ends the connection before the set of
// suppressed codes goes, so that a handler or status callback that runs
// meanwhile still finds it; a call that the end stops reads the set it took
// as it began, which stays with it once the object is gone.
class OstrelLinkExc : public OstrelLink {
public:
    OstrelLinkExc(std::string_view hostname, std::string_view port, std::uint32_t flags, std::string_view httpUser,
                  std::string_view httpPassword);
    ~OstrelLinkExc() override;

    ErrorObject connect() override;
    ErrorObject doJob(AbstractMeasurementJob& job) override;
    ErrorObject doJob(AbstractMeasurementJob& job, const JobRequest& request) override;
    // Also throws for an error in the job information stored with the result,
    // unless its code is suppressed.
    std::expected<std::shared_ptr<DataSet>, ErrorObject> getJobResultData(AbstractMeasurementJob& job) override;
    ErrorObject waitForJobToFinish(AbstractMeasurementJob& job) override;
    ErrorObject checkJobParameters(AbstractMeasurementJob& job) override;
    ErrorObject checkJobParameters(AbstractMeasurementJob& job, const JobRequest& request) override;
    ErrorObject sendStop(QueueStopModeEnum queueStopMode) override;
    std::expected<SettingsSet, ErrorObject> getSettings() override;
    std::expected<std::vector<JobInfo>, ErrorObject> getJobInfoList(bool excludeFinishedJobs) override;
    std::expected<JobInfo, ErrorObject> getJobInfo(AbstractMeasurementJob& job) override;
    std::expected<WorkstationInfo, ErrorObject> getWorkstationInfo() override;
    std::expected<WorkstationStatus, ErrorObject> getWorkstationStatus() override;
    std::expected<WebsocketConnectionInfo, ErrorObject> getOwnConnectionInfo() override;
    std::expected<std::vector<WebsocketConnectionInfo>, ErrorObject> getEcwConnectionList() override;
    ErrorObject dropEcwConnection(const WebsocketConnectionInfo& connectionInfo) override;
    std::expected<Resource, ErrorObject> createResource(ResourceTypeEnum type, std::string_view resourceName) override;
    std::expected<Resource, ErrorObject> createResourceFromFile(ResourceTypeEnum type,
                                                                const std::filesystem::path& fileNameAndPath,
                                                                std::string_view resourceName) override;
    ErrorObject appendToResource(const Resource& resource, std::span<const std::uint8_t> data) override;
    ErrorObject retrieveResource(const Resource& resource, std::vector<std::uint8_t>& output, std::uint64_t limit,
                                 std::uint64_t offset) override;
    ErrorObject downloadResourceToFile(const Resource& resource,
                                       const std::filesystem::path& fileNameAndPath) override;
    ErrorObject deleteResource(const Resource& resource) override;
    std::expected<std::vector<Resource>, ErrorObject> getAvailableResources(ResourceTypeEnum type) override;
    ErrorObject getUpdatedResourceInfo(Resource& resource) override;

    // The codes that doJob and waitForJobToFinish return instead of throwing, and
    // that getJobResultData lets pass in the job information of a result.
    void suppressDoJobException(ErrorCodeEnum code);
    void enableDoJobException(ErrorCodeEnum code);
    bool isDoJobExceptionSuppressed(ErrorCodeEnum code) const;

private:
    struct SuppressedCodes {
        std::mutex mutex;
        // Guarded by mutex.
        std::set<ErrorCodeEnum> codes;
    };

    // The set as a call that may throw one of its codes reads it once the
    // connection has answered, taken as the call begins; none in a process
    // that did not make the object.
    std::shared_ptr<SuppressedCodes> suppressedForCall() const;
    // Touches nothing of the object but in a process that did not make it,
    // where it throws CONNECTION_OF_ANOTHER_PROCESS for every error: there no
    // destruction stops a call.
    ErrorObject throwUnlessSuppressed(const std::shared_ptr<SuppressedCodes>& codes, ErrorObject error) const;

    // Set on construction, read by any thread; shared with the calls that read it.
    const std::shared_ptr<SuppressedCodes> suppressed;
};
