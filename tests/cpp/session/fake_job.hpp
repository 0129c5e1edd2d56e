/*
 * A measurement job for the session tests whose whole state is one JobInfo, a metadata map and job
 * options. The constructor puts the given id into the JobInfo, and every status, error message and
 * success check reads that JobInfo back, so whatever the session stores through setLastJobInfo or
 * setJobFailed is what later reads see. Parameters, the metadata object and the stop conditions
 * are empty, and results and event handlers are ignored.
 */
#pragma once

#include <map>
#include <string>
#include <utility>

#include <boost/json.hpp>

#include "ostrel_link_json/jobs/measurementjob.hpp"

// A job that only carries its last job information.
class FakeJob final : public AbstractMeasurementJob {
public:
    explicit FakeJob(std::string jobId) { lastJobInfo.job_id = std::move(jobId); }

    const std::string& getJobName() const override { return name; }
    void processJobResult(const boost::json::object&) override {}
    boost::json::object getParameterObject() const override { return {}; }
    const JobInfo& getLastJobInfo() const override { return lastJobInfo; }
    void setLastJobInfo(const JobInfo& jobInfo) override { lastJobInfo = jobInfo; }
    JobStatusEnum getLastJobStatus() const override { return lastJobInfo.status; }
    std::string getLastJobErrorMessage() const override { return lastJobInfo.error.message; }
    // Only FINISHED counts as success, so a job still running or PENDING reports false, as a
    // failed one does.
    bool wasSuccessful() const override { return lastJobInfo.status == JobStatusEnum::FINISHED; }
    void setEventHandlers(LinkJsonSession&) override {}
    void removeEventHandlers(LinkJsonSession&) override {}
    void setMetaData(const std::map<std::string, std::string>& metaData) override { meta = metaData; }
    std::map<std::string, std::string>& getMetaData() override { return meta; }
    boost::json::object getMetaDataObject() const override { return {}; }
    boost::json::array getStopConditionArray() const override { return {}; }
    void setJobFailed(ErrorObject error, JobStatusDetailEnum statusDetail) override
    {
        // Keeps the id and the other fields and sets the error, the detail and FAILED together.
        lastJobInfo.setStatus(std::move(error), statusDetail, JobStatusEnum::FAILED);
    }
    JobOptions& getJobOptions() override { return options; }
    JobCategoryEnum getJobCategory() const override { return JobCategoryEnum::OTHER; }

private:
    std::string name = "fake";
    JobInfo lastJobInfo;
    std::map<std::string, std::string> meta;
    JobOptions options;
};
