#include "ostrellinkexc.hpp"

#include <utility>

#include "json_common/protocol/errorformatter.hpp"

namespace {

std::string formattedText(const ErrorObject& error)
{
    try {
        return ErrorFormatters::defaultErrorFormatter.format(error);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return error.message;
    }
}

ErrorObject throwOnError(ErrorObject error)
{
    if (error.code != ErrorCodeEnum::NONE) {
        throw OstrelLinkException(std::move(error));
    }
    return error;
}

template <class T>
std::expected<T, ErrorObject> throwOnError(std::expected<T, ErrorObject> result)
{
    if (!result) {
        throw OstrelLinkException(std::move(result.error()));
    }
    return result;
}

} // namespace

OstrelLinkException::OstrelLinkException(ErrorObject error) : error(std::move(error)), text(formattedText(this->error))
{
}

const char* OstrelLinkException::what() const noexcept
{
    return text.c_str();
}

OstrelLinkExc::OstrelLinkExc(std::string_view hostname, std::string_view port, std::uint32_t flags,
                             std::string_view httpUser, std::string_view httpPassword)
    : OstrelLink(hostname, port, flags, httpUser, httpPassword),
      suppressedErrorCodes{ErrorCodeEnum::STOPPED_MANUALLY, ErrorCodeEnum::STOP_CONDITION_TRIGGERED}
{
}

ErrorObject OstrelLinkExc::connect()
{
    return throwOnError(OstrelLink::connect());
}

ErrorObject OstrelLinkExc::doJob(AbstractMeasurementJob& job)
{
    return throwUnlessSuppressed(OstrelLink::doJob(job));
}

ErrorObject OstrelLinkExc::waitForJobToFinish(AbstractMeasurementJob& job)
{
    return throwUnlessSuppressed(OstrelLink::waitForJobToFinish(job));
}

ErrorObject OstrelLinkExc::checkJobParameters(AbstractMeasurementJob& job)
{
    return throwOnError(OstrelLink::checkJobParameters(job));
}

std::expected<std::vector<JobInfo>, ErrorObject> OstrelLinkExc::getJobInfoList(bool excludeFinishedJobs)
{
    return throwOnError(OstrelLink::getJobInfoList(excludeFinishedJobs));
}

std::expected<JobInfo, ErrorObject> OstrelLinkExc::getJobInfo(AbstractMeasurementJob& job)
{
    return throwOnError(OstrelLink::getJobInfo(job));
}

void OstrelLinkExc::suppressDoJobException(ErrorCodeEnum code)
{
    suppressedErrorCodes.insert(code);
}

void OstrelLinkExc::enableDoJobException(ErrorCodeEnum code)
{
    suppressedErrorCodes.erase(code);
}

bool OstrelLinkExc::isDoJobExceptionSuppressed(ErrorCodeEnum code) const
{
    return suppressedErrorCodes.contains(code);
}

ErrorObject OstrelLinkExc::throwUnlessSuppressed(ErrorObject error) const
{
    if (error.code != ErrorCodeEnum::NONE && !isDoJobExceptionSuppressed(error.code)) {
        throw OstrelLinkException(std::move(error));
    }
    return error;
}
