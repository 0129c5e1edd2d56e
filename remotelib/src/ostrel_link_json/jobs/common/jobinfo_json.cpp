#include "jobinfo_json.hpp"

#include <exception>
#include <new>
#include <set>
#include <string>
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

// The readings of the members that may raise (the strict conversions), each
// from the member's value, or from none where the object lacks it; `type` is
// the object's job type, which the parameters need.
std::vector<std::shared_ptr<AbstractStopCondition>> stopConditionsOf(const json::value* value)
{
    const auto* array = value != nullptr ? value->if_array() : nullptr;
    return array != nullptr ? stopConditionsFromJson(*array) : std::vector<std::shared_ptr<AbstractStopCondition>>{};
}

ErrorObject errorOf(const json::value* value)
{
    return value != nullptr && value->is_object() ? json::value_to<ErrorObject>(*value) : ErrorObject();
}

std::shared_ptr<MeasurementParameters> parametersOf(const json::value* value, std::string_view type)
{
    if (type.empty() || value == nullptr || !value->is_object()) {
        return nullptr;
    }
    const auto* builders = JobParameterFactory::getInstance().find(type);
    return builders != nullptr ? builders->first(*value) : nullptr;
}

std::map<std::string, std::string> jobMetaOf(const json::value* value)
{
    return value != nullptr && value->is_object() ? json::value_to<std::map<std::string, std::string>>(*value)
                                                  : std::map<std::string, std::string>{};
}

JobOptions optionsOf(const json::value* value)
{
    const auto* object = value != nullptr ? value->if_object() : nullptr;
    return object != nullptr ? jobOptionsFromJson(*object) : JobOptions();
}

// Reads the member alone, as a job information read from it reads it: raises what its conversion raises.
void readMemberAlone(std::string_view key, const json::value& value, std::string_view type)
{
    if (key == "stop_conditions") {
        stopConditionsOf(&value);
    } else if (key == "error") {
        errorOf(&value);
    } else if (key == "parameters") {
        parametersOf(&value, type);
    } else if (key == "job_meta") {
        jobMetaOf(&value);
    } else if (key == "options") {
        optionsOf(&value);
    }
}

// A job information object read with the members that `leftOut` names left out.
template <class LeftOut>
JobInfo readJobInfo(const json::object& object, LeftOut&& leftOut)
{
    const auto member = [&](std::string_view key) -> const json::value* {
        const json::value* value = object.if_contains(key);
        return value != nullptr && !leftOut(key) ? value : nullptr;
    };
    const auto text = [&](std::string_view key) -> const json::string* {
        const json::value* value = member(key);
        return value != nullptr ? value->if_string() : nullptr;
    };
    const auto* jobId = text("job_id");
    if (jobId == nullptr) {
        return JobInfo();
    }
    // A status or detail that names no enumerator keeps the value of a default job info.
    const JobInfo defaults;
    const auto enumerator = [&]<class E>(std::string_view key, E fallback) {
        const auto* found = text(key);
        return found != nullptr ? JsonFields::enumFromName<E>(JsonFields::view(*found)).value_or(fallback) : fallback;
    };
    const auto status = enumerator("status", defaults.status);
    const auto statusDetail = enumerator("status_detail", defaults.status_detail);
    const auto textOrEmpty = [&](std::string_view key) {
        const auto* found = text(key);
        return found != nullptr ? std::string(JsonFields::view(*found)) : std::string();
    };
    const auto type = textOrEmpty("type");
    auto stopConditions = stopConditionsOf(member("stop_conditions"));
    ErrorObject error = errorOf(member("error"));
    auto parameters = parametersOf(member("parameters"), type);
    auto jobMeta = jobMetaOf(member("job_meta"));
    const JobOptions options = optionsOf(member("options"));
    return JobInfo(JsonFields::view(*jobId), status, statusDetail, textOrEmpty("created"), textOrEmpty("started"),
                   textOrEmpty("ended"), jobMeta, std::move(error), type, std::move(parameters),
                   std::move(stopConditions), options);
}

} // namespace

JobInfo jobInfoFromJson(const json::object& object)
{
    return readJobInfo(object, [](std::string_view) { return false; });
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
        // Each member is read on its own, with the type that parameters need:
        // no member's reading depends on any other, so at least one of them
        // fails alone. Those that fail are left out of the reading that follows.
        const json::string* type = JsonFields::findString(object, "type");
        const std::string_view typeText = type != nullptr ? JsonFields::view(*type) : std::string_view();
        std::set<std::string, std::less<>> unreadable;
        std::optional<std::string> fault;
        for (const auto& member : object) {
            try {
                readMemberAlone(member.key(), member.value(), typeText);
            } catch (const std::bad_alloc&) {
                throw;
            } catch (const std::exception& failure) {
                if (!fault) {
                    fault = "member \"" + std::string(member.key()) + "\" cannot be read: " +
                            describeConversionFailure(failure);
                }
                unreadable.emplace(member.key());
            }
        }
        return {readJobInfo(object, [&](std::string_view key) { return unreadable.contains(key); }),
                std::move(fault)};
    }
}
