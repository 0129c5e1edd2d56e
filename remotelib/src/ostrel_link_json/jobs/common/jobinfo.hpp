#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json_common/jobs/joboptions.hpp"
#include "json_common/jobs/jobstatus.hpp"
#include "json_common/protocol/errorobject.hpp"

struct MeasurementParameters;
class AbstractStopCondition;

// A part of a job's information that its reader left out: the record member it
// belongs to ("stop_conditions") and, for a reader to be told, what it was and
// why (member "stop_conditions[1]" is of the type "power", which this library
// has no class for).
struct LeftOutPart {
    std::string member;
    std::string description;

    bool operator==(const LeftOutPart&) const = default;
};

// A text as JSON writes it, quotes and escapes included, so that a description
// names any text whole.
std::string quotedText(std::string_view text);

// A job as the workstation describes it. Copies share the parameter record and
// the stop conditions.
struct JobInfo {
    std::string job_id;
    JobStatusEnum status = JobStatusEnum::UNKNOWN;
    JobStatusDetailEnum status_detail = JobStatusDetailEnum::FAILED_TO_CREATE;
    // Times as the workstation reports them; never parsed.
    std::string created;
    std::string started;
    std::string ended;
    std::map<std::string, std::string> job_meta;
    ErrorObject error;
    // The wire job type name, e.g. "cv" or "eis".
    std::string type;
    std::shared_ptr<MeasurementParameters> parameters;
    std::vector<std::shared_ptr<AbstractStopCondition>> stop_conditions;
    JobOptions options;
    // What the job information it was read from held that this record could
    // not take; empty where it took it whole. A job built again from a record
    // that left out a stop condition would run without that limit.
    std::vector<LeftOutPart> left_out;

    JobInfo() = default;
    JobInfo(std::string_view job_id, JobStatusEnum status, JobStatusDetailEnum status_detail, std::string_view created,
            std::string_view started, std::string_view ended, const std::map<std::string, std::string>& job_meta,
            ErrorObject error, std::string_view type, std::shared_ptr<MeasurementParameters> parameters,
            std::vector<std::shared_ptr<AbstractStopCondition>> stop_conditions, const JobOptions& options);

    std::shared_ptr<MeasurementParameters>& getParameters() noexcept;
    // Replaces status, status detail and error; everything else stays.
    void setStatus(ErrorObject newError, JobStatusDetailEnum newStatusDetail, JobStatusEnum newStatus);
    // Whether a part of that member was left out.
    bool leftOut(std::string_view member) const noexcept;
};

// Names on standard error, a line each, what the job information of a file
// left out: "<source> job information read in part: <description>".
void nameLeftOut(std::string_view source, const JobInfo& jobInfo);

// The enumerator name; empty for a value outside the enumeration.
std::string_view jobStatusToString(JobStatusEnum status) noexcept;
std::string_view jobStatusDetailToString(JobStatusDetailEnum statusDetail) noexcept;
