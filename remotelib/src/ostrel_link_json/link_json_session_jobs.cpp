// Jobs: running, checking, stopping and waiting for them, and asking the workstation about them.
#include "link_json_session.hpp"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <span>
#include <utility>

#include <boost/json/value_to.hpp>

#include "json_common/protocol/errorfactory.hpp"
#include "json_common/protocol/jsoncodec.hpp"
#include "json_common/protocol/jsonfields.hpp"
#include "ostrel_link_json/events/ostrellinkeventhandler.hpp"
#include "ostrel_link_json/jobs/common/jobinfo_json.hpp"
#include "ostrel_link_json/jobs/common/jobrequest_json.hpp"
#include "ostrel_link_json/jobs/measurementjob.hpp"
#include "ostrel_link_json/mev/datasets/dcdataset.hpp"
#include "ostrel_link_json/mev/datasets/eisdataset.hpp"

namespace json = boost::json;
using JsonFields::findObject;

namespace {

// Ids this short belong to no job, the empty id of a job never started included.
bool isKnownJobId(const std::string& jobId)
{
    return jobId.size() >= 5;
}

ErrorObject unknownJobError(const std::string& jobId)
{
    return ErrorFactory::makeError<ErrorCodeEnum::ID_NOT_FOUND>("job", "job_id", jobId);
}

ErrorObject malformed(std::string_view what)
{
    return ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>(what);
}

std::span<const std::byte> bytesOf(const std::string& text)
{
    return std::as_bytes(std::span(text.data(), text.size()));
}

// The JOB_DONE of a start that failed: the job was never created.
json::object makeFailedStartJobDone(const json::string& requestId, const json::value& error)
{
    json::object jobInfo;
    jobInfo["job_id"] = "void";
    jobInfo["status"] = "FAILED";
    jobInfo["status_detail"] = "FAILED_TO_CREATE";
    jobInfo["error"] = error;

    json::object message;
    message["type"] = "JOB_DONE";
    message["error"] = error;
    message["request_id"] = requestId;
    message["job_info"] = std::move(jobInfo);
    return message;
}

// Takes the job's live-data handlers out of the session on every way out of a run,
// so that none of them outlives the run.
class JobEventHandlersScope {
public:
    JobEventHandlersScope(AbstractMeasurementJob& job, LinkJsonSession& session) : job(job), session(session) {}
    ~JobEventHandlersScope() { job.removeEventHandlers(session); }
    JobEventHandlersScope(const JobEventHandlersScope&) = delete;
    JobEventHandlersScope& operator=(const JobEventHandlersScope&) = delete;

private:
    AbstractMeasurementJob& job;
    LinkJsonSession& session;
};

// The outcome of a job wait: the JOB_DONE handler on the transport thread and
// a cancellation on another thread may both try; the first one sets it.
struct JobWaitOutcome {
    std::promise<ErrorObject> promise;
    std::once_flag once;

    void complete(const ErrorObject& error)
    {
        std::call_once(once, [&] { promise.set_value(error); });
    }
};

} // namespace

ErrorObject LinkJsonSession::doJob(AbstractMeasurementJob& job)
{
    if (isInTransportCallback()) {
        ErrorObject error = ErrorFactory::makeError<ErrorCodeEnum::OPERATION_TIMED_OUT>();
        job.setJobFailed(error, JobStatusDetailEnum::FAILED_TO_CREATE);
        return error;
    }
    {
        JobEventHandlersScope handlers(job, *this);
        job.setEventHandlers(*this);
        const JobOptions options = job.getJobOptions();
        const json::object metaData = job.getMetaDataObject();
        const json::array stopConditions = job.getStopConditionArray();
        const json::object parameters = job.getParameterObject();
        const std::string& name = job.getJobName();
        const json::object jobDone = doControlJob(name, parameters, stopConditions, metaData, options, &job);
        job.processJobResult(jobDone);
    }
    return job.getLastJobInfo().error;
}

json::object LinkJsonSession::doControlJob(const std::string& name, const json::object& parameters,
                                           const json::array& stopConditions, const json::object& metaData,
                                           const JobOptions& options, AbstractMeasurementJob* job)
{
    // Shared with the callback, which may still be running when the wait below has ended.
    auto done = std::make_shared<std::promise<json::object>>();
    auto jobDone = done->get_future();
    doControlJob(
        name, parameters, [done](const json::object& message) { done->set_value(message); }, stopConditions,
        metaData, options, job);
    return jobDone.get();
}

void LinkJsonSession::doControlJob(const std::string& name, const json::object& parameters,
                                   CompletionCallback onJobDone, const json::array& stopConditions,
                                   const json::object& metaData, const JobOptions& options,
                                   AbstractMeasurementJob* job)
{
    const json::string requestId = makeRequestId();
    {
        // The entry exists before the request leaves, so that the reply always finds it.
        std::lock_guard lock(pendingJobDoneMutex);
        pendingJobDones.insert_or_assign(requestId, PendingJobDone{std::move(onJobDone), job});
    }
    json::object request = makeJobRequestObject("/job/start", name, parameters, stopConditions, metaData, options);
    request["request_id"] = requestId;
    sendRequestWithId(
        requestId, serializeOutgoingJson(request),
        [this, requestId](const json::object& reply) { handleJobStartReply(requestId, reply); }, requestTimeoutMs);
}

void LinkJsonSession::handleJobStartReply(const json::string& requestId, const json::object& reply)
{
    const json::value* status = reply.if_contains("status");
    if (status == nullptr || !status->is_string()) {
        completePendingJobDone(
            requestId,
            makeFailedStartJobDone(requestId,
                                   ErrorFactory::makeJsonError<ErrorCodeEnum::JSON_MALFORMED>("reply status invalid")));
        return;
    }
    if (status->get_string() != "SUCCESS") {
        // An error that is not an object would read as no error at all: a failed
        // start must not look like a successful job.
        const json::value* error = reply.if_contains("error");
        if (error == nullptr || !error->is_object()) {
            completePendingJobDone(requestId,
                                   makeFailedStartJobDone(requestId, ErrorFactory::makeJsonError<ErrorCodeEnum::JSON_MALFORMED>(
                                                                         "incomplete json object received")));
            return;
        }
        completePendingJobDone(requestId, makeFailedStartJobDone(requestId, *error));
        return;
    }
    const json::object* jobInfoObject = findObject(reply, "job_info");
    if (jobInfoObject == nullptr) {
        return;
    }
    const JobInfo jobInfo = jobInfoFromJson(*jobInfoObject);
    // Under the job-done lock: the entry, and with it the job, cannot be completed meanwhile.
    std::lock_guard lock(pendingJobDoneMutex);
    const auto entry = pendingJobDones.find(requestId);
    if (entry != pendingJobDones.end() && entry->second.job != nullptr) {
        entry->second.job->setLastJobInfo(jobInfo);
    }
}

ErrorObject LinkJsonSession::checkJobParameters(AbstractMeasurementJob& job)
{
    const JobOptions options = job.getJobOptions();
    const json::object metaData = job.getMetaDataObject();
    const json::array stopConditions = job.getStopConditionArray();
    const json::object parameters = job.getParameterObject();
    const std::string& name = job.getJobName();
    const json::object reply = sendRequest(
        makeJobRequestObject("/job/check_parameters", name, parameters, stopConditions, metaData, options));

    const json::value* status = reply.if_contains("status");
    if (status == nullptr || !status->is_string()) {
        return ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>("reply status invalid");
    }
    if (status->get_string() == "SUCCESS") {
        return ErrorObject();
    }
    const json::value* error = reply.if_contains("error");
    if (error == nullptr || !error->is_object()) {
        return ErrorFactory::makeError<ErrorCodeEnum::JSON_OBJECT_EXPECTED>();
    }
    return json::value_to<ErrorObject>(*error);
}

void LinkJsonSession::sendStop(QueueStopModeEnum queueStopMode)
{
    if (transport == nullptr) {
        return;
    }
    std::string text = R"({"do":"/stop"})";
    if (queueStopMode == QueueStopModeEnum::QUEUE_STOP_MODE_FLUSH) {
        text = R"({"do":"/stop","queue":"flush"})";
    } else if (queueStopMode == QueueStopModeEnum::QUEUE_STOP_MODE_CONTINUE) {
        text = R"({"do":"/stop","queue":"continue"})";
    }
    // Nothing waits for it: a full or closed send queue drops the stop unreported.
    transport->send(text);
}

ErrorObject LinkJsonSession::waitForJobToFinish(AbstractMeasurementJob& job)
{
    if (isInTransportCallback()) {
        return ErrorFactory::makeError<ErrorCodeEnum::OPERATION_TIMED_OUT>();
    }
    const std::string jobId = job.getLastJobInfo().job_id;
    if (!isKnownJobId(jobId)) {
        ErrorObject error = unknownJobError(jobId);
        job.setJobFailed(error, JobStatusDetailEnum::RUNTIME_ERROR);
        return error;
    }

    auto outcome = std::make_shared<JobWaitOutcome>();
    auto finished = outcome->promise.get_future();
    const auto handler = OstrelLinkEventHandler::makeJobDoneEventHandler([outcome, jobId](const JobInfo& jobInfo) {
        if (jobInfo.job_id == jobId) {
            outcome->complete(jobInfo.error);
        }
    });
    const auto waiter = std::make_shared<Waiter>([outcome](CancellationReason reason) {
        outcome->complete(reason == CancellationReason::CANCELLED_BY_USER
                              ? ErrorFactory::makeError<ErrorCodeEnum::STOPPED_MANUALLY>()
                              : ErrorFactory::makeError<ErrorCodeEnum::CONNECTION_WAS_CLOSED>());
    });

    // Both are in place before the list is asked for, so that a JOB_DONE arriving
    // meanwhile still ends the wait; both are gone on every way out.
    struct Registration {
        LinkJsonSession& session;
        const std::shared_ptr<OstrelLinkEventHandler>& handler;
        const std::shared_ptr<Waiter>& waiter;
        ~Registration()
        {
            session.removeWaiter(waiter);
            session.clearEventHandler(handler);
        }
    };
    setEventHandler(handler);
    addWaiter(waiter);
    const Registration registration{*this, handler, waiter};

    const auto jobs = getJobInfoList(false);
    if (!jobs) {
        return jobs.error();
    }
    const auto listed =
        std::find_if(jobs->begin(), jobs->end(), [&](const JobInfo& jobInfo) { return jobInfo.job_id == jobId; });
    if (listed == jobs->end()) {
        ErrorObject error = unknownJobError(jobId);
        job.setJobFailed(error, JobStatusDetailEnum::RUNTIME_ERROR);
        return error;
    }
    if (listed->status == JobStatusEnum::PENDING || listed->status == JobStatusEnum::RUNNING) {
        return finished.get();
    }
    return listed->error;
}

std::expected<JobInfo, ErrorObject> LinkJsonSession::getJobInfo(AbstractMeasurementJob& job)
{
    const std::string jobId = job.getLastJobInfo().job_id;
    if (!isKnownJobId(jobId)) {
        return std::unexpected(unknownJobError(jobId));
    }
    const json::object reply = sendRequest(json::object{{"do", "/job/info"}, {"job_id", jobId}});
    if (!wasSuccessful(reply)) {
        return std::unexpected(extractError(reply));
    }
    const json::object* jobInfoObject = findObject(reply, "job_info");
    if (jobInfoObject == nullptr) {
        return std::unexpected(
            ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>("incomplete json object received"));
    }
    JobInfo jobInfo = jobInfoFromJson(*jobInfoObject);
    if (!isKnownJobId(jobInfo.job_id)) {
        return std::unexpected(unknownJobError(jobId));
    }
    return jobInfo;
}

std::expected<std::vector<JobInfo>, ErrorObject> LinkJsonSession::getJobInfoList(bool excludeFinished)
{
    const json::object reply = sendRequest(json::object{{"do", "/job/list"}, {"exclude_finished", excludeFinished}});
    if (!wasSuccessful(reply)) {
        return std::unexpected(extractError(reply));
    }
    const json::value* jobs = reply.if_contains("jobs");
    if (jobs == nullptr || !jobs->is_array()) {
        return std::unexpected(
            ErrorFactory::makeError<ErrorCodeEnum::JSON_MALFORMED>("incomplete json object received"));
    }
    std::vector<JobInfo> jobInfos;
    jobInfos.reserve(jobs->get_array().size());
    for (const json::value& element : jobs->get_array()) {
        jobInfos.push_back(jobInfoFromJson(element));
    }
    return jobInfos;
}

std::expected<std::shared_ptr<DataSet>, ErrorObject> LinkJsonSession::getJobResultData(AbstractMeasurementJob& job)
{
    const std::string jobId = job.getLastJobInfo().job_id;
    if (!isKnownJobId(jobId)) {
        return std::unexpected(unknownJobError(jobId));
    }
    if (job.getJobOptions().discard_result_data) {
        return std::unexpected(ErrorFactory::makeError<ErrorCodeEnum::RESULT_DATA_DISCARDED>());
    }
    const auto results = getAvailableResources(ResourceTypeEnum::JOB_RESULT);
    if (!results) {
        return std::unexpected(results.error());
    }
    const auto found = std::find_if(results->begin(), results->end(),
                                    [&](const Resource& resource) { return resource.job_id == jobId; });
    if (found == results->end()) {
        return std::unexpected(
            ErrorFactory::makeError<ErrorCodeEnum::ID_NOT_FOUND>("job result resource", "job_id", jobId));
    }
    Resource result = *found;
    // Held apart from the handle, whose header a refresh during the download replaces.
    const std::shared_ptr<const json::value> headerValue = result.header;
    const json::object* header = headerValue ? headerValue->if_object() : nullptr;
    if (header == nullptr) {
        return std::unexpected(malformed("result data header is not an object"));
    }
    const json::object* jobInfoObject = findObject(*header, "job_info");
    const json::value* dataHeader = header->if_contains("job_data_header");
    if (jobInfoObject == nullptr || dataHeader == nullptr || !dataHeader->is_object()) {
        return std::unexpected(malformed("result data header cannot be parsed"));
    }
    // The job information stored with the result, not the job's own.
    const JobInfo jobInfo = jobInfoFromJson(*jobInfoObject);

    std::string payload;
    switch (result.sub_type) {
    case ResourceSubTypeEnum::DATASET_DC: {
        const auto columns = json::value_to<LiveDataHeader>(*dataHeader);
        if (auto error = retrieveFullResource(result, payload, 0); error.code != ErrorCodeEnum::NONE) {
            return std::unexpected(std::move(error));
        }
        return std::make_shared<DcDataset>(bytesOf(payload), columns, jobInfo);
    }
    case ResourceSubTypeEnum::DATASET_AC: {
        const auto columns = json::value_to<LiveDataHeaderEis>(*dataHeader);
        if (auto error = retrieveFullResource(result, payload, 0); error.code != ErrorCodeEnum::NONE) {
            return std::unexpected(std::move(error));
        }
        // Exact conversion: a negative, fractional or oversized count throws.
        const json::value* rows = JsonFields::findNumber(*header, "number_of_rows");
        const std::uint64_t numberOfRows = rows != nullptr ? rows->to_number<std::uint64_t>() : 0;
        // A negative version is none of the older ones.
        const auto protocolVersion = static_cast<std::uint64_t>(getWorkstationProtocolVersion());
        return std::make_shared<EisDataset>(bytesOf(payload), columns, numberOfRows, jobInfo, protocolVersion);
    }
    default:
        return std::unexpected(malformed("unknown or mismatching dataset type"));
    }
}
