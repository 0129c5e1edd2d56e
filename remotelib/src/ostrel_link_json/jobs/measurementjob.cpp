#include "measurementjob.hpp"

#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "json_common/protocol/errorformatter.hpp"
#include "ostrel_link_json/jobs/common/jobinfo_json.hpp"
#include "ostrel_link_json/jobs/common/stopcondition.hpp"

namespace json = boost::json;

MeasurementJob::MeasurementJob(const std::map<std::string, std::string>& metaData, const JobOptions& options)
    : metaData(metaData), options(options)
{
}

void MeasurementJob::processJobResult(const json::object& reply)
{
    if (const auto* found = reply.if_contains("job_info"); found != nullptr && found->is_object()) {
        lastJobInfo = jobInfoFromJson(found->get_object());
    }
    extractJobResult(reply);
}

void MeasurementJob::extractJobResult(const json::object&)
{
}

const JobInfo& MeasurementJob::getLastJobInfo() const
{
    return lastJobInfo;
}

void MeasurementJob::setLastJobInfo(const JobInfo& jobInfo)
{
    lastJobInfo = jobInfo;
}

JobStatusEnum MeasurementJob::getLastJobStatus() const
{
    return lastJobInfo.status;
}

std::string MeasurementJob::getLastJobErrorMessage() const
{
    return ErrorFormatters::defaultErrorFormatter.format(lastJobInfo.error);
}

bool MeasurementJob::wasSuccessful() const
{
    return lastJobInfo.status == JobStatusEnum::FINISHED;
}

void MeasurementJob::setMetaData(const std::map<std::string, std::string>& newMetaData)
{
    metaData = newMetaData;
}

std::map<std::string, std::string>& MeasurementJob::getMetaData()
{
    return metaData;
}

json::object MeasurementJob::getMetaDataObject() const
{
    json::object object;
    object.reserve(metaData.size());
    for (const auto& [key, value] : metaData) {
        object.emplace(key, value);
    }
    return object;
}

json::array MeasurementJob::getStopConditionArray() const
{
    json::array array;
    for (const auto& condition : stopConditions) {
        if (!condition) {
            continue;
        }
        json::object entry(array.storage());
        entry.reserve(2);
        entry.emplace("type", condition->getType());
        entry.emplace("parameters", condition->getParameterObject());
        array.push_back(std::move(entry));
    }
    return array;
}

void MeasurementJob::setJobFailed(ErrorObject error, JobStatusDetailEnum statusDetail)
{
    lastJobInfo.setStatus(std::move(error), statusDetail, JobStatusEnum::FAILED);
}

JobOptions& MeasurementJob::getJobOptions()
{
    return options;
}

JobCategoryEnum MeasurementJob::getJobCategory() const
{
    return JobCategoryEnum::OTHER;
}
