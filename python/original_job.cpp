#include "original_job.hpp"

#include <memory>

#include "ostrel_link_json/jobs/ac/jobs/impedancejobs.hpp"
#include "ostrel_link_json/jobs/dc/jobs/dcjobs.hpp"

namespace {

// A DC job takes the stop conditions too: a copy of the list, sharing the
// conditions. Where the job information left one out, no job is built: it would
// run without that limit.
struct DcJobs {
    static bool heldWhole(const JobInfo& info) { return !info.leftOut("stop_conditions"); }

    template <class Job>
    static std::unique_ptr<Job> make(const typename Job::ParameterRecord& parameters, const JobInfo& info)
    {
        return std::make_unique<Job>(parameters, info.job_meta, info.stop_conditions);
    }
};

struct ImpedanceJobs {
    static bool heldWhole(const JobInfo&) { return true; }
    template <class Job>
    static std::unique_ptr<Job> make(const typename Job::ParameterRecord& parameters, const JobInfo& info)
    {
        return std::make_unique<Job>(parameters, info.job_meta);
    }
};

// The first job class whose wire name equals the job type decides: its job with
// a copy of the parameters and the options the job ran with, or None when the
// job information holds no parameters of that job class, or left out a part of
// what the job is built from. No other class is tried.
template <class Family, class... Jobs>
py::object recreate(const JobInfo& info)
{
    py::object job = py::none();
    const auto tryJob = [&]<class Job>() {
        if (info.type != *Job::jobNameConstant) {
            return false;
        }
        using Parameters = typename Job::SerializableParameterStruct;
        const auto* parameters = dynamic_cast<const Parameters*>(info.parameters.get());
        if (parameters != nullptr && Family::heldWhole(info)) {
            auto recreated = Family::template make<Job>(parameters->parameterRecord(), info);
            recreated->setJobOptions(info.options);
            job = py::cast(std::move(recreated));
        }
        return true;
    };
    (tryJob.template operator()<Jobs>() || ...);
    return job;
}

} // namespace

py::object recreateOriginalDcJob(const DcDataset& dataset)
{
    return recreate<DcJobs, OcvJob, CvJob, FastCyclingJob, RampJob, DpvJob, NpvJob, SwvJob, WaveJob, WaveFileJob,
                    PogaJob, SteadyStairsJob>(dataset.getJobInfo());
}

py::object recreateOriginalEisJob(const EisDataset& dataset)
{
    return recreate<ImpedanceJobs, EisFrequencyTableJob, EisGenerateJob, EisMultisineTableJob,
                    EisMultisineGenerateJob, GeisVaGenerateJob, GeisVaFrequencyTableJob>(dataset.getJobInfo());
}
