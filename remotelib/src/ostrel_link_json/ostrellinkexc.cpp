/*
 * Turns the failures of OstrelLink into OstrelLinkException instead of returned errors. Most
 * overrides throw on any code other than NONE; the job calls (doJob, waitForJobToFinish, and the
 * job error inside getJobResultData) throw only for codes missing from a suppressed set, so a
 * stopped job still returns normally. The set lives behind a shared_ptr with its own mutex. Each
 * job call copies that pointer before it forwards, so the set stays readable while the call is
 * answered. In a forked process the pointer is null, and the call is refused rather than taking a
 * lock the parent may have held.
 */
#include "ostrellinkexc.hpp"

#include <utility>

#include "json_common/protocol/errorfactory.hpp"
#include "ostrel_link_json/jobs/measurementjob.hpp"
#include "ostrel_link_json/mev/datasets/dataset.hpp"

namespace {

// The text with each NUL shown as "\0": what() is read up to the first NUL,
// and a parameter (a host or path of the caller, a text of the workstation)
// may hold one.
std::string withVisibleNul(std::string text)
{
    // Each NUL becomes the two characters backslash and zero, and the next search starts past
    // them. For "a\0b" (3 chars), at=1 gives "a\\0b" (4 chars); the search from 3 finds none.
    for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at + 2)) {
        text.replace(at, 1, "\\0");
    }
    return text;
}

// A NONE error is handed back unchanged, so the overrides keep their ErrorObject return.
ErrorObject throwOnError(ErrorObject error)
{
    if (error.code != ErrorCodeEnum::NONE) {
        throw OstrelLinkException(std::move(error));
    }
    return error;
}

// A value passes through untouched; only the error is moved into the exception.
template <class T>
std::expected<T, ErrorObject> throwOnError(std::expected<T, ErrorObject> result)
{
    if (!result) {
        throw OstrelLinkException(std::move(result.error()));
    }
    return result;
}

} // namespace

// The message is formatted and made NUL-visible once, from the member rather than the moved-from
// parameter, so what() does no work and cannot throw.
OstrelLinkException::OstrelLinkException(ErrorObject error)
    : error(std::move(error)), text(withVisibleNul(this->error.getMessageFormatted()))
{
}

// The pointer stays valid only as long as this exception object lives.
const char* OstrelLinkException::what() const noexcept
{
    return text.c_str();
}

OstrelLinkExc::OstrelLinkExc(std::string_view hostname, std::string_view port, std::uint32_t flags,
                             std::string_view httpUser, std::string_view httpPassword)
    : OstrelLink(hostname, port, flags, httpUser, httpPassword), suppressed(std::make_shared<SuppressedCodes>())
{
    // By default a manual stop and a triggered stop condition come back as returned errors from
    // the job calls rather than as exceptions.
    suppressed->codes = {ErrorCodeEnum::STOPPED_MANUALLY, ErrorCodeEnum::STOP_CONDITION_TRIGGERED};
}

OstrelLinkExc::~OstrelLinkExc()
{
    // A handler or status callback that runs until the session has ended may read the suppressed codes.
    endBeforeDestruction();
}

ErrorObject OstrelLinkExc::connect()
{
    return throwOnError(OstrelLink::connect());
}

// Each call that reads the suppressed codes once it is answered takes them
// first: the answer may be that the object's destruction stopped the call.

ErrorObject OstrelLinkExc::doJob(AbstractMeasurementJob& job)
{
    // Taken before the call, so the set outlives a destruction that ends the call meanwhile.
    const auto codes = suppressedForCall();
    return throwUnlessSuppressed(codes, OstrelLink::doJob(job));
}

ErrorObject OstrelLinkExc::doJob(AbstractMeasurementJob& job, const JobRequest& request)
{
    const auto codes = suppressedForCall();
    return throwUnlessSuppressed(codes, OstrelLink::doJob(job, request));
}

std::expected<std::shared_ptr<DataSet>, ErrorObject> OstrelLinkExc::getJobResultData(AbstractMeasurementJob& job)
{
    const auto codes = suppressedForCall();
    // A transport or lookup failure throws whatever its code; only the job's own error, read from
    // the data set, goes through the suppressed set.
    auto result = throwOnError(OstrelLink::getJobResultData(job));
    // A success that carries no data set has no job info to check and is thrown as UNKNOWN_ERR.
    if (!*result) {
        throw OstrelLinkException(ErrorFactory::makeError<ErrorCodeEnum::UNKNOWN_ERR>());
    }
    throwUnlessSuppressed(codes, (*result)->getJobInfo().error);
    return result;
}

ErrorObject OstrelLinkExc::waitForJobToFinish(AbstractMeasurementJob& job)
{
    const auto codes = suppressedForCall();
    return throwUnlessSuppressed(codes, OstrelLink::waitForJobToFinish(job));
}

// Parameter checks ignore the suppressed set: any error code, STOPPED_MANUALLY included, throws.
ErrorObject OstrelLinkExc::checkJobParameters(AbstractMeasurementJob& job)
{
    return throwOnError(OstrelLink::checkJobParameters(job));
}

ErrorObject OstrelLinkExc::sendStop(QueueStopModeEnum queueStopMode)
{
    return throwOnError(OstrelLink::sendStop(queueStopMode));
}

ErrorObject OstrelLinkExc::checkJobParameters(AbstractMeasurementJob& job, const JobRequest& request)
{
    return throwOnError(OstrelLink::checkJobParameters(job, request));
}

std::expected<SettingsSet, ErrorObject> OstrelLinkExc::getSettings()
{
    return throwOnError(OstrelLink::getSettings());
}

std::expected<std::vector<JobInfo>, ErrorObject> OstrelLinkExc::getJobInfoList(bool excludeFinishedJobs)
{
    return throwOnError(OstrelLink::getJobInfoList(excludeFinishedJobs));
}

std::expected<JobInfo, ErrorObject> OstrelLinkExc::getJobInfo(AbstractMeasurementJob& job)
{
    return throwOnError(OstrelLink::getJobInfo(job));
}

std::expected<WorkstationInfo, ErrorObject> OstrelLinkExc::getWorkstationInfo()
{
    return throwOnError(OstrelLink::getWorkstationInfo());
}

std::expected<WorkstationStatus, ErrorObject> OstrelLinkExc::getWorkstationStatus()
{
    return throwOnError(OstrelLink::getWorkstationStatus());
}

std::expected<WebsocketConnectionInfo, ErrorObject> OstrelLinkExc::getOwnConnectionInfo()
{
    return throwOnError(OstrelLink::getOwnConnectionInfo());
}

std::expected<std::vector<WebsocketConnectionInfo>, ErrorObject> OstrelLinkExc::getEcwConnectionList()
{
    return throwOnError(OstrelLink::getEcwConnectionList());
}

ErrorObject OstrelLinkExc::dropEcwConnection(const WebsocketConnectionInfo& connectionInfo)
{
    return throwOnError(OstrelLink::dropEcwConnection(connectionInfo));
}

std::expected<Resource, ErrorObject> OstrelLinkExc::createResource(ResourceTypeEnum type,
                                                                   std::string_view resourceName)
{
    return throwOnError(OstrelLink::createResource(type, resourceName));
}

std::expected<Resource, ErrorObject> OstrelLinkExc::createResourceFromFile(ResourceTypeEnum type,
                                                                           const std::filesystem::path& fileNameAndPath,
                                                                           std::string_view resourceName)
{
    return throwOnError(OstrelLink::createResourceFromFile(type, fileNameAndPath, resourceName));
}

ErrorObject OstrelLinkExc::appendToResource(const Resource& resource, std::span<const std::uint8_t> data)
{
    return throwOnError(OstrelLink::appendToResource(resource, data));
}

ErrorObject OstrelLinkExc::retrieveResource(const Resource& resource, std::vector<std::uint8_t>& output,
                                            std::uint64_t limit, std::uint64_t offset)
{
    return throwOnError(OstrelLink::retrieveResource(resource, output, limit, offset));
}

ErrorObject OstrelLinkExc::downloadResourceToFile(const Resource& resource,
                                                  const std::filesystem::path& fileNameAndPath)
{
    return throwOnError(OstrelLink::downloadResourceToFile(resource, fileNameAndPath));
}

ErrorObject OstrelLinkExc::deleteResource(const Resource& resource)
{
    return throwOnError(OstrelLink::deleteResource(resource));
}

std::expected<std::vector<Resource>, ErrorObject> OstrelLinkExc::getAvailableResources(ResourceTypeEnum type)
{
    return throwOnError(OstrelLink::getAvailableResources(type));
}

ErrorObject OstrelLinkExc::getUpdatedResourceInfo(Resource& resource)
{
    return throwOnError(OstrelLink::getUpdatedResourceInfo(resource));
}

// The process check comes before the lock, since a forked child may find the parent's lock held; a
// duplicate code changes nothing.
void OstrelLinkExc::suppressDoJobException(ErrorCodeEnum code)
{
    refuseInOtherProcess();
    const std::lock_guard lock(suppressed->mutex);
    suppressed->codes.insert(code);
}

// Erasing a code not in the set does nothing, so the call is harmless to repeat.
void OstrelLinkExc::enableDoJobException(ErrorCodeEnum code)
{
    refuseInOtherProcess();
    const std::lock_guard lock(suppressed->mutex);
    suppressed->codes.erase(code);
}

bool OstrelLinkExc::isDoJobExceptionSuppressed(ErrorCodeEnum code) const
{
    refuseInOtherProcess();
    const std::lock_guard lock(suppressed->mutex);
    return suppressed->codes.contains(code);
}

// Null in a process that did not make the object, which throwUnlessSuppressed turns into
// CONNECTION_OF_ANOTHER_PROCESS.
std::shared_ptr<OstrelLinkExc::SuppressedCodes> OstrelLinkExc::suppressedForCall() const
{
    return ownedByThisProcess() ? suppressed : nullptr;
}

ErrorObject OstrelLinkExc::throwUnlessSuppressed(const std::shared_ptr<SuppressedCodes>& codes,
                                                 ErrorObject error) const
{
    // Success never takes the lock. Otherwise, with the default set, STOPPED_MANUALLY is returned
    // while NOT_CONNECTED is thrown.
    if (error.code == ErrorCodeEnum::NONE) {
        return error;
    }
    if (!codes) {
        // The parent may have held the set's lock as it forked.
        refuseInOtherProcess();
    }
    {
        const std::lock_guard lock(codes->mutex);
        if (codes->codes.contains(error.code)) {
            return error;
        }
    }
    // Thrown outside the lock, so the exception's construction holds no one up.
    throw OstrelLinkException(std::move(error));
}
