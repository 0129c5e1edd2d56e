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

    JobInfo() = default;
    JobInfo(std::string_view job_id, JobStatusEnum status, JobStatusDetailEnum status_detail, std::string_view created,
            std::string_view started, std::string_view ended, const std::map<std::string, std::string>& job_meta,
            ErrorObject error, std::string_view type, std::shared_ptr<MeasurementParameters> parameters,
            std::vector<std::shared_ptr<AbstractStopCondition>> stop_conditions, const JobOptions& options);

    std::shared_ptr<MeasurementParameters>& getParameters() noexcept;
    // Replaces status, status detail and error; everything else stays.
    void setStatus(ErrorObject newError, JobStatusDetailEnum newStatusDetail, JobStatusEnum newStatus);
};

// The enumerator name; empty for a value outside the enumeration.
std::string_view jobStatusToString(JobStatusEnum status) noexcept;
std::string_view jobStatusDetailToString(JobStatusDetailEnum statusDetail) noexcept;
