#include "jobinfo_json.hpp"

#include <exception>
#include <new>
#include <string_view>

#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>

#include "json_common/protocol/jsoncodec.hpp"
#include "json_common/protocol/jsonfields.hpp"
#include "ostrel_link_json/jobs/common/stopcondition.hpp"
#include "ostrel_link_json/jobs/jobparameterfactory.hpp"

namespace json = boost::json;

namespace {

std::vector<std::shared_ptr<AbstractStopCondition>> stopConditionsFromJson(const json::array& array)
{
    std::vector<std::shared_ptr<AbstractStopCondition>> conditions;
    for (const auto& element : array) {
        const auto* condition = element.if_object();
        if (condition == nullptr) {
            continue;
        }
        const auto* type = JsonFields::findString(*condition, "type");
        const auto* parameters = JsonFields::findObject(*condition, "parameters");
        if (type == nullptr || parameters == nullptr) {
            continue;
        }
        const auto* builders = StopConditionFactory::getInstance().find(JsonFields::view(*type));
        if (builders == nullptr) {
            continue;
        }
        if (auto built = builders->first(condition->at("parameters"))) {
            conditions.push_back(std::move(built));
        }
    }
    return conditions;
}

} // namespace

JobInfo jobInfoFromJson(const json::object& object)
{
    const auto* jobId = JsonFields::findString(object, "job_id");
    if (jobId == nullptr) {
        return JobInfo();
    }
    // A status or detail that names no enumerator keeps the value of a default job info.
    const JobInfo defaults;
    const auto status = JsonFields::enumMember<JobStatusEnum>(object, "status").value_or(defaults.status);
    const auto statusDetail =
        JsonFields::enumMember<JobStatusDetailEnum>(object, "status_detail").value_or(defaults.status_detail);
    const auto type = JsonFields::textOrEmpty(object, "type");

    std::vector<std::shared_ptr<AbstractStopCondition>> stopConditions;
    if (const auto* array = JsonFields::findArray(object, "stop_conditions")) {
        stopConditions = stopConditionsFromJson(*array);
    }
    ErrorObject error;
    if (JsonFields::findObject(object, "error") != nullptr) {
        error = json::value_to<ErrorObject>(object.at("error"));
    }
    std::shared_ptr<MeasurementParameters> parameters;
    if (!type.empty() && JsonFields::findObject(object, "parameters") != nullptr) {
        if (const auto* builders = JobParameterFactory::getInstance().find(type)) {
            parameters = builders->first(object.at("parameters"));
        }
    }
    std::map<std::string, std::string> jobMeta;
    if (JsonFields::findObject(object, "job_meta") != nullptr) {
        jobMeta = json::value_to<std::map<std::string, std::string>>(object.at("job_meta"));
    }
    JobOptions options;
    if (const auto* found = JsonFields::findObject(object, "options")) {
        options = jobOptionsFromJson(*found);
    }
    return JobInfo(JsonFields::view(*jobId), status, statusDetail, JsonFields::textOrEmpty(object, "created"),
                   JsonFields::textOrEmpty(object, "started"), JsonFields::textOrEmpty(object, "ended"), jobMeta,
                   std::move(error), type, std::move(parameters), std::move(stopConditions), options);
}

JobInfo jobInfoFromJson(const json::value& value)
{
    const auto* object = value.if_object();
    return object != nullptr ? jobInfoFromJson(*object) : JobInfo();
}

GuardedJobInfo readJobInfoGuarded(const json::object& object)
{
    try {
        return {jobInfoFromJson(object), std::nullopt};
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        // Each member is read on its own, with the id and the type that parameters need: no member's reading
        // depends on any other, so at least one of them fails alone.
        json::object readable;
        std::optional<std::string> fault;
        for (const auto& member : object) {
            json::object alone;
            alone["job_id"] = "read";
            if (const auto* type = object.if_contains("type")) {
                alone["type"] = *type;
            }
            alone[member.key()] = member.value();
            try {
                jobInfoFromJson(alone);
                readable[member.key()] = member.value();
            } catch (const std::bad_alloc&) {
                throw;
            } catch (const std::exception& failure) {
                if (!fault) {
                    fault = "member \"" + std::string(member.key()) + "\" cannot be read: " +
                            describeConversionFailure(failure);
                }
            }
        }
        return {jobInfoFromJson(readable), std::move(fault)};
    }
}
