#pragma once

#include <exception>
#include <set>
#include <string>

#include "ostrel_link_json/ostrellink.hpp"

// A failure of an OstrelLinkExc operation: the error object, and its formatted
// message as the text of what().
class OstrelLinkException : public std::exception {
public:
    // When the message cannot be formatted with its parameters (a malformed
    // format string from the workstation), the text is the unformatted message.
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
// disconnect, sendStop, getConnectionStatus and isConnected never throw.
class OstrelLinkExc : public OstrelLink {
public:
    OstrelLinkExc(std::string_view hostname, std::string_view port, std::uint32_t flags, std::string_view httpUser,
                  std::string_view httpPassword);

    ErrorObject connect() override;
    ErrorObject doJob(AbstractMeasurementJob& job) override;
    ErrorObject waitForJobToFinish(AbstractMeasurementJob& job) override;
    ErrorObject checkJobParameters(AbstractMeasurementJob& job) override;
    std::expected<std::vector<JobInfo>, ErrorObject> getJobInfoList(bool excludeFinishedJobs) override;
    std::expected<JobInfo, ErrorObject> getJobInfo(AbstractMeasurementJob& job) override;

    // The codes that doJob and waitForJobToFinish return instead of throwing.
    void suppressDoJobException(ErrorCodeEnum code);
    void enableDoJobException(ErrorCodeEnum code);
    bool isDoJobExceptionSuppressed(ErrorCodeEnum code) const;

private:
    ErrorObject throwUnlessSuppressed(ErrorObject error) const;

    std::set<ErrorCodeEnum> suppressedErrorCodes;
};
