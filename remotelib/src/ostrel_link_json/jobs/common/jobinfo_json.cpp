#include "jobinfo_json.hpp"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>

#include "json_common/protocol/jsonfields.hpp"
#include "ostrel_link_json/jobs/common/stopcondition.hpp"
#include "ostrel_link_json/jobs/jobparameterfactory.hpp"

namespace json = boost::json;
using namespace JsonFields;

namespace {

// Elements that are not {"type": string, "parameters": object}, unknown types
// and empty results are skipped.
std::vector<std::shared_ptr<AbstractStopCondition>> readStopConditions(const json::object& object)
{
    std::vector<std::shared_ptr<AbstractStopCondition>> conditions;
    const json::array* elements = findArray(object, "stop_conditions");
    if (elements == nullptr) {
        return conditions;
    }
    for (const json::value& element : *elements) {
        const json::object* condition = element.if_object();
        if (condition == nullptr) {
            continue;
        }
        const json::string* type = findString(*condition, "type");
        const json::object* parameters = findObject(*condition, "parameters");
        if (type == nullptr || parameters == nullptr) {
            continue;
        }
        const auto* builders = StopConditionFactory::getInstance().find(view(*type));
        if (builders == nullptr) {
            continue;
        }
        if (auto built = builders->first(condition->at("parameters"))) {
            conditions.push_back(std::move(built));
        }
    }
    return conditions;
}

std::shared_ptr<MeasurementParameters> readParameters(const json::object& object, const std::string& type)
{
    const json::value* parameters = object.if_contains("parameters");
    if (type.empty() || parameters == nullptr || !parameters->is_object()) {
        return nullptr;
    }
    const auto* builders = JobParameterFactory::getInstance().find(type);
    return builders != nullptr ? builders->first(*parameters) : nullptr;
}

} // namespace

JobInfo jobInfoFromJson(const json::object& object)
{
    const json::string* jobId = findString(object, "job_id");
    if (jobId == nullptr) {
        return JobInfo();
    }
    const auto status = enumMember<JobStatusEnum>(object, "status").value_or(JobStatusEnum::UNKNOWN);
    const auto statusDetail =
        enumMember<JobStatusDetailEnum>(object, "status_detail").value_or(JobStatusDetailEnum::FAILED_TO_CREATE);
    const std::string created = textOrEmpty(object, "created");
    const std::string type = textOrEmpty(object, "type");
    const std::string started = textOrEmpty(object, "started");
    const std::string ended = textOrEmpty(object, "ended");
    auto stopConditions = readStopConditions(object);

    ErrorObject error;
    if (const json::value* errorValue = object.if_contains("error"); errorValue != nullptr && errorValue->is_object()) {
        error = json::value_to<ErrorObject>(*errorValue);
    }
    auto parameters = readParameters(object, type);

    std::map<std::string, std::string> jobMeta;
    if (const json::value* meta = object.if_contains("job_meta"); meta != nullptr && meta->is_object()) {
        jobMeta = json::value_to<std::map<std::string, std::string>>(*meta);
    }
    JobOptions options;
    if (const json::object* optionsObject = findObject(object, "options")) {
        options = jobOptionsFromJson(*optionsObject);
    }
    return JobInfo(view(*jobId), status, statusDetail, created, started, ended, jobMeta, std::move(error), type,
                   std::move(parameters), std::move(stopConditions), options);
}

JobInfo jobInfoFromJson(const json::value& value)
{
    const json::object* object = value.if_object();
    return object != nullptr ? jobInfoFromJson(*object) : JobInfo();
}
