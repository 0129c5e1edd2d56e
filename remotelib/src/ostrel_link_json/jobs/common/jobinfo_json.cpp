/*
 * Turns a JSON job information object into a JobInfo, reading each member leniently. A member of
 * the wrong kind, an enumerator name that names nothing, or a stop condition or parameters type
 * without a builder is noted in left_out instead of raised. JobInfoReading carries the object, an
 * optional set of member names to treat as absent, and the growing list of notes through
 * readJobInfoFrom. The strict conversions of "error", "job_meta", "options", "parameters" and
 * "stop_conditions" can still raise. readJobInfoGuarded catches that, tries each member alone
 * through readMemberAlone, then reads the object again with the failing members skipped.
 */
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

// A member given a value other than null: the reader takes it or names it.
const json::value* givenMember(const json::object& object, std::string_view key)
{
    // An explicit JSON null is folded into the same null as an absent key, so {"type": null} reads
    // like an object without "type".
    const json::value* value = object.if_contains(key);
    return value != nullptr && !value->is_null() ? value : nullptr;
}

// The reading of one job information object, with what it passes over; the
// members named in `skipped` (those that cannot be read alone) are taken as absent.
class JobInfoReading {
public:
    // Only references are kept, so the object and the skipped set must outlive the reading; a null
    // set skips nothing.
    explicit JobInfoReading(const json::object& object, const std::set<std::string, std::less<>>* skipped = nullptr)
        : object(object), skipped(skipped)
    {
    }

    const json::value* given(std::string_view key) const
    {
        // A skipped name hides the member before givenMember looks at it, so every accessor below
        // treats it as missing and notes nothing.
        return skipped != nullptr && skipped->contains(key) ? nullptr : givenMember(object, key);
    }

    void leaveOut(std::string_view member, std::string_view path, std::string_view why)
    {
        // The member name groups the note; the description names the path, such as member
        // "stop_conditions[2]" for one element of the array.
        leftOut.push_back({std::string(member), "member \"" + std::string(path) + "\" " + std::string(why)});
    }

    std::string text(std::string_view key)
    {
        const json::value* value = given(key);
        // A number under "created" is noted and reads as the empty text; an absent member gives
        // the empty text without a note.
        if (value != nullptr && !value->is_string()) {
            leaveOut(key, key, "is not a text");
        }
        return value != nullptr && value->is_string() ? std::string(JsonFields::view(value->get_string())) : "";
    }

    template <class E>
    E enumerator(std::string_view key, E fallback)
    {
        const json::value* value = given(key);
        // The "is not a text" note for a status of another kind comes from this call, so the check
        // below only has to return the fallback.
        const std::string name = text(key);
        if (value == nullptr || !value->is_string()) {
            return fallback;
        }
        // Example: "status": "BOGUS" finds no enumerator, is noted with its quoted name, and the
        // fallback is returned.
        const auto found = JsonFields::enumFromName<E>(name);
        if (!found) {
            leaveOut(key, key, "names none of its values: " + quotedText(name));
        }
        return found.value_or(fallback);
    }

    // The members that are objects, or named where they are of another kind.
    const json::value* objectMember(std::string_view key)
    {
        const json::value* value = given(key);
        if (value != nullptr && !value->is_object()) {
            // Returning null after the note lets callers rely on any non-null result being an
            // object.
            leaveOut(key, key, "is not an object");
            return nullptr;
        }
        return value;
    }

    std::vector<std::shared_ptr<AbstractStopCondition>> stopConditions()
    {
        return stopConditionsFrom(given("stop_conditions"));
    }

    std::vector<std::shared_ptr<AbstractStopCondition>> stopConditionsFrom(const json::value* value)
    {
        std::vector<std::shared_ptr<AbstractStopCondition>> conditions;
        if (value == nullptr) {
            return conditions;
        }
        // An absent or null member gives no conditions and no note; anything other than an array
        // gives none and one note.
        if (!value->is_array()) {
            leaveOut("stop_conditions", "stop_conditions", "is not an array");
            return conditions;
        }
        const json::array& array = value->get_array();
        for (std::size_t i = 0; i < array.size(); ++i) {
            const std::string path = "stop_conditions[" + std::to_string(i) + "]";
            const auto* condition = array[i].if_object();
            const auto* type = condition != nullptr ? JsonFields::findString(*condition, "type") : nullptr;
            // An element that is not an object, lacks a text "type", or has a "parameters" that is
            // no object is noted and the loop goes on with the next one.
            if (type == nullptr || JsonFields::findObject(*condition, "parameters") == nullptr) {
                leaveOut("stop_conditions", path, R"(is no object with a text "type" and an object "parameters")");
                continue;
            }
            const auto* builders = StopConditionFactory::getInstance().find(JsonFields::view(*type));
            if (builders == nullptr) {
                leaveOut("stop_conditions", path,
                         "is of the type " + quotedText(JsonFields::view(*type)) + ", which this library has no class for");
                continue;
            }
            // The first builder of the pair is handed the JSON "parameters" value; it may raise,
            // which ends the whole reading, and a null result drops the condition without a note.
            if (auto built = builders->first(condition->at("parameters"))) {
                conditions.push_back(std::move(built));
            }
        }
        return conditions;
    }

    std::shared_ptr<MeasurementParameters> parameters(std::string_view type)
    {
        return parametersFrom(objectMember("parameters"), type);
    }

    std::shared_ptr<MeasurementParameters> parametersFrom(const json::value* value, std::string_view type)
    {
        if (value == nullptr) {
            return nullptr;
        }
        // Parameters are built by job type, so without a text "type" member they cannot be read
        // and are noted instead.
        if (type.empty()) {
            leaveOut("parameters", "parameters", R"(comes without the text "type" of its job)");
            return nullptr;
        }
        const auto* builders = JobParameterFactory::getInstance().find(type);
        if (builders == nullptr) {
            leaveOut("parameters", "parameters",
                     "is of the job type " + quotedText(type) + ", for which this library has no parameters");
            return nullptr;
        }
        return builders->first(*value);
    }

    const json::object& object;
    const std::set<std::string, std::less<>>* skipped;
    // Notes in the order the members are read; moved into the JobInfo's left_out at the end.
    std::vector<LeftOutPart> leftOut;
};

JobInfo readJobInfoFrom(const json::object& object, JobInfoSource source,
                        const std::set<std::string, std::less<>>* skipped = nullptr)
{
    JobInfoReading reading(object, skipped);
    const json::value* jobId = reading.given("job_id");
    // A "job_id" of another kind is noted first, so the workstation's default record still carries
    // that note.
    if (jobId == nullptr || !jobId->is_string()) {
        if (jobId != nullptr) {
            reading.leaveOut("job_id", "job_id", "is not a text");
        }
        // The workstation's messages name their job by it: without it, there is no job to read.
        if (source == JobInfoSource::workstation) {
            JobInfo info;
            info.left_out = std::move(reading.leftOut);
            return info;
        }
    }
    // A status or detail that names no enumerator keeps the value of a default job info.
    const JobInfo defaults;
    const auto status = reading.enumerator<JobStatusEnum>("status", defaults.status);
    const auto statusDetail = reading.enumerator<JobStatusDetailEnum>("status_detail", defaults.status_detail);
    const auto created = reading.text("created");
    const auto type = reading.text("type");
    const auto started = reading.text("started");
    const auto ended = reading.text("ended");

    // The reading order of the members is the order of the notes: status, status_detail, created,
    // type, started, ended, stop_conditions, error, parameters, job_meta, options.
    auto stopConditions = reading.stopConditions();
    ErrorObject error;
    if (const json::value* found = reading.objectMember("error")) {
        // value_to is the strict conversion and may raise; readMemberAlone repeats it to find
        // which member fails.
        error = json::value_to<ErrorObject>(*found);
    }
    // type is empty when "type" was absent or not a text, which makes parametersFrom note the
    // parameters.
    auto parameters = reading.parameters(type);
    std::map<std::string, std::string> jobMeta;
    if (const json::value* found = reading.objectMember("job_meta")) {
        jobMeta = json::value_to<std::map<std::string, std::string>>(*found);
    }
    JobOptions options;
    if (const json::value* found = reading.objectMember("options")) {
        // get_object cannot fail here, since objectMember returns only objects.
        options = jobOptionsFromJson(found->get_object());
    }
    JobInfo info(jobId != nullptr && jobId->is_string() ? JsonFields::view(jobId->get_string()) : "", status,
                 statusDetail, created, started, ended, jobMeta, std::move(error), type, std::move(parameters),
                 std::move(stopConditions), options);
    info.left_out = std::move(reading.leftOut);
    return info;
}

// Reads the member alone, as a job information read from it reads it: raises
// what its strict conversion raises. Only these members' conversions may raise.
void readMemberAlone(std::string_view key, const json::value& value, std::string_view type)
{
    if (value.is_null()) {
        return;
    }
    // A reading of an empty object only serves to call stopConditionsFrom and parametersFrom; its
    // notes are discarded.
    const json::object none;
    JobInfoReading alone(none);
    // Each conversion is guarded by the same kind check as in readJobInfoFrom: a non-object
    // "error" is only noted there, so it is not converted here.
    if (key == "stop_conditions") {
        alone.stopConditionsFrom(&value);
    } else if (key == "parameters" && value.is_object()) {
        alone.parametersFrom(&value, type);
    } else if (key == "error" && value.is_object()) {
        json::value_to<ErrorObject>(value);
    } else if (key == "job_meta" && value.is_object()) {
        json::value_to<std::map<std::string, std::string>>(value);
    } else if (key == "options" && value.is_object()) {
        jobOptionsFromJson(value.get_object());
    }
}

} // namespace

JobInfo jobInfoFromJson(const json::object& object)
{
    return readJobInfoFrom(object, JobInfoSource::workstation);
}

JobInfo jobInfoFromJson(const json::value& value)
{
    const auto* object = value.if_object();
    // A value that is not an object, null included, gives a default JobInfo with no notes.
    return object != nullptr ? jobInfoFromJson(*object) : JobInfo();
}

GuardedJobInfo readJobInfoGuarded(const json::object& object, JobInfoSource source)
{
    try {
        return {readJobInfoFrom(object, source), std::nullopt};
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        // Each member that may raise is read on its own, with the type that
        // parameters need: no member's reading depends on any other, so at
        // least one of them fails alone. Those are left out of the reading that follows.
        const json::string* type = JsonFields::findString(object, "type");
        const std::string_view typeText = type != nullptr ? JsonFields::view(*type) : std::string_view();
        std::set<std::string, std::less<>> skipped;
        std::vector<LeftOutPart> unreadable;
        // Every member is tried, so all failing members are found, not only the first one.
        for (const auto& member : object) {
            try {
                readMemberAlone(member.key(), member.value(), typeText);
            } catch (const std::bad_alloc&) {
                throw;
            } catch (const std::exception& failure) {
                // Example: "job_meta": {"a": 1} fails its map conversion, so "job_meta" is skipped
                // and described with describeConversionFailure.
                skipped.emplace(member.key());
                unreadable.push_back({std::string(member.key()), "member \"" + std::string(member.key()) +
                                                                     "\" cannot be read: " +
                                                                     describeConversionFailure(failure)});
            }
        }
        GuardedJobInfo read{readJobInfoFrom(object, source, &skipped), std::nullopt};
        if (!unreadable.empty()) {
            // fault names the first failing member in the object's member order.
            read.fault = unreadable.front().description;
        }
        // The notes for unreadable members go ahead of those from the second reading.
        read.jobInfo.left_out.insert(read.jobInfo.left_out.begin(), unreadable.begin(), unreadable.end());
        return read;
    }
}
