#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "ostrel_link_json/events/ostrellinkeventhandler.hpp"
#include "ostrel_link_json/jobs/common/jobinfo_json.hpp"
#include "ostrel_link_json/jobs/measurementjob.hpp"
#include "ostrel_link_json/link_json_session.hpp"
#include "session/recorder.hpp"

// A job to run through the session: it sends the request pieces a test gives
// it, takes its last job information from the start reply and from JOB_DONE,
// and, when asked, subscribes to LIVE_DATA_ROWS while it runs. Its job
// information is guarded, so that a test may read it while the job runs.
class TestJob final : public AbstractMeasurementJob {
public:
    explicit TestJob(std::string jobName = "test_job") : name(std::move(jobName)) {}

    // Request pieces.
    boost::json::object parameters{{"duration", 1.5}};
    boost::json::array stopConditions;
    std::map<std::string, std::string> metaData;
    JobOptions options;
    // Behaviour while running.
    bool subscribesRows = false;
    bool throwsOnResult = false;
    // Runs whenever the session reads what a call begins with: as it subscribes
    // the job's handlers, and as it reads the job's parameters or its id.
    std::function<void()> onRead;
    // Runs as the job takes its run's end, before it holds it.
    std::function<void()> onResult;
    // Runs in the job's own rows listener, once the rows are noted.
    std::function<void()> onRows;
    // Runs whenever the session reads a copy of the job's information.
    std::function<void()> onSnapshot;

    // What the job saw.
    Recorder<std::vector<std::vector<double>>> rows;
    std::atomic<int> subscriptions{0};

    const std::string& getJobName() const override { return name; }

    void processJobResult(const boost::json::object& message) override
    {
        if (onResult) {
            onResult();
        }
        if (const auto* jobInfo = message.if_contains("job_info"); jobInfo != nullptr && jobInfo->is_object()) {
            std::lock_guard lock(mutex);
            lastJobInfo = jobInfoFromJson(jobInfo->get_object());
        }
        if (throwsOnResult) {
            throw std::runtime_error("result cannot be extracted");
        }
    }

    boost::json::object getParameterObject() const override
    {
        read();
        return parameters;
    }
    const JobInfo& getLastJobInfo() const override { return lastJobInfo; }
    JobInfo getLastJobInfoSnapshot() const override
    {
        if (onSnapshot) {
            onSnapshot();
        }
        return lastJobInfoCopy();
    }

    std::string getLastJobId() const override
    {
        read();
        std::lock_guard lock(mutex);
        return lastJobInfo.job_id;
    }

    void setLastJobInfo(const JobInfo& jobInfo) override
    {
        std::lock_guard lock(mutex);
        lastJobInfo = jobInfo;
        startReplyInfos.push_back(jobInfo);
    }

    std::shared_ptr<LateJobStart> beginRun(const JobOptions&) override
    {
        std::lock_guard lock(mutex);
        lastJobInfo = JobInfo{};
        return nullptr;
    }

    JobStatusEnum getLastJobStatus() const override { return lastJobInfoCopy().status; }
    std::string getLastJobErrorMessage() const override { return lastJobInfoCopy().error.message; }
    bool wasSuccessful() const override { return lastJobInfoCopy().status == JobStatusEnum::FINISHED; }

    void setEventHandlers(LinkJsonSession& session) override
    {
        read();
        if (subscribesRows) {
            session.addEventHandler(EventTypeEnum::LIVE_DATA_ROWS, rowsCallback);
            ++subscriptions;
        }
    }

    void removeEventHandlers(LinkJsonSession& session) override
    {
        if (subscribesRows) {
            session.removeEventHandler(EventTypeEnum::LIVE_DATA_ROWS, rowsCallback);
            --subscriptions;
        }
    }

    void setMetaData(const std::map<std::string, std::string>& meta) override { metaData = meta; }
    std::map<std::string, std::string>& getMetaData() override { return metaData; }

    boost::json::object getMetaDataObject() const override
    {
        boost::json::object object;
        for (const auto& [key, value] : metaData) {
            object[key] = value;
        }
        return object;
    }

    boost::json::array getStopConditionArray() const override { return stopConditions; }

    void setJobFailed(ErrorObject error, JobStatusDetailEnum statusDetail) override
    {
        std::lock_guard lock(mutex);
        lastJobInfo.setStatus(std::move(error), statusDetail, JobStatusEnum::FAILED);
    }

    JobOptions& getJobOptions() override { return options; }
    JobCategoryEnum getJobCategory() const override { return JobCategoryEnum::OTHER; }

    JobInfo lastJobInfoCopy() const
    {
        std::lock_guard lock(mutex);
        return lastJobInfo;
    }

    // Every job information the session handed over from a start reply.
    std::vector<JobInfo> startReplyInfoCopies() const
    {
        std::lock_guard lock(mutex);
        return startReplyInfos;
    }

    // As a job that was started earlier.
    void setJobId(std::string jobId)
    {
        std::lock_guard lock(mutex);
        lastJobInfo.job_id = std::move(jobId);
    }

private:
    void read() const
    {
        if (onRead) {
            onRead();
        }
    }

    std::string name;
    mutable std::mutex mutex;
    JobInfo lastJobInfo;
    std::vector<JobInfo> startReplyInfos;
    std::shared_ptr<LinkJsonSession::EventCallback> rowsCallback =
        OstrelLinkEventHandler::makeLiveDataRowsEventHandler(
            [this](const std::vector<std::vector<double>>& received) {
                rows.add(received);
                if (onRows) {
                    onRows();
                }
            })
            ->getCallback();
};
