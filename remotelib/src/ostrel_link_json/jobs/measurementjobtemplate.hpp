#pragma once

// The job class templates: one job class per job type, stamped out from its
// parameter record P and the address X of its JobNames constant. Member
// definitions live in measurementjobtemplate_impl.hpp, included only by the
// sources that instantiate the job classes, so each job type is compiled once.

#include <concepts>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel_link_json/jobs/jobnames.hpp"
#include "ostrel_link_json/jobs/livedatafeatures.hpp"
#include "ostrel_link_json/jobs/measurementjob.hpp"
#include "ostrel_link_json/jobs/parameter_object_json.hpp"

// The parameters of a job X that takes none. Unlike the XML form of a record,
// theirs depends on the job (writeParameterlessElement), so the struct is keyed
// on the job's name constant.
template <const char* const* X>
struct ParameterlessParameterStruct : MeasurementParameters, AbstractMeasurementJob::Parameterless {
    ParameterlessParameterStruct(const AbstractMeasurementJob::Parameterless&) {}
    ParameterlessParameterStruct(const ParameterlessParameterStruct&) = default;

    const AbstractMeasurementJob::Parameterless& parameterRecord() const { return *this; }

    void serialize(OXml::XmlWriteContext& context) const override { writeParameterlessElement(context, *X); }
};

// The parameter struct that job X keeps its record P in.
template <class P, const char* const* X>
struct JobParameterStruct {
    using type = SerializableParameterStruct<P>;
};

template <const char* const* X>
struct JobParameterStruct<AbstractMeasurementJob::Parameterless, X> {
    using type = ParameterlessParameterStruct<X>;
};

// A job with typed parameters and no live data.
template <class P, const char* const* X>
class MeasurementJobTemplate : public MeasurementJob {
public:
    using ParameterRecord = P;
    using SerializableParameterStruct = typename JobParameterStruct<P, X>::type;
    static constexpr const char* const* jobNameConstant = X;

    explicit MeasurementJobTemplate(const P& parameters);
    MeasurementJobTemplate()
        requires std::same_as<P, AbstractMeasurementJob::Parameterless>;
    // Every value of the source as it was at one moment (MeasurementJob).
    MeasurementJobTemplate(const MeasurementJobTemplate& other);

    // The static text of X, the same object for every job of the class.
    const std::string& getJobName() const override;
    void setEventHandlers(LinkJsonSession&) override {}
    void removeEventHandlers(LinkJsonSession&) override {}

    // A copy of the parameters, and their replacement, under the job's lock:
    // any thread, also while another runs the job.
    P getParameters() const;
    void setParameters(const P& parameters);

    // Read when the job is started or checked, so changes made before that are
    // sent. Guarded by stateMutex for every thread but the owner's, which alone
    // may touch it directly, while no other thread uses the job (MeasurementJob).
    SerializableParameterStruct parameter;

protected:
    MeasurementJobTemplate(const P& parameters, const std::map<std::string, std::string>& metaData);
    MeasurementJobTemplate(const MeasurementJobTemplate& other, const LockedSource& locked);

    // The record in its JSON form, the "parameters" of the job request.
    boost::json::object makeParameterObject() const override;
};

// An impedance job: it hands the impedance live data of its runs to its listeners.
template <class P, const char* const* X>
class AcMeasurementJob : public MeasurementJobTemplate<P, X> {
public:
    AcMeasurementJob(const P& parameters, const std::map<std::string, std::string>& metaData,
                     std::vector<AcMeasurementJobFeatures::Listener> listeners = {});
    // The two calibration jobs take no meta data.
    explicit AcMeasurementJob(const P& parameters)
        requires(X == &JobNames::CALIBRATE_JOB_NAME || X == &JobNames::SET_CALIBRATION_DATA_JOB_NAME);

    void setEventHandlers(LinkJsonSession& session) override;
    void removeEventHandlers(LinkJsonSession& session) override;
    JobCategoryEnum getJobCategory() const override;

private:
    AcMeasurementJobFeatures features;
};

// A DC technique job: it carries stop conditions and hands the DC live data of
// its runs to its listeners.
template <class P, const char* const* X>
class DcMeasurementJob : public MeasurementJobTemplate<P, X> {
public:
    DcMeasurementJob(const P& parameters, const std::map<std::string, std::string>& metaData,
                     std::vector<std::shared_ptr<AbstractStopCondition>> stopConditions,
                     std::vector<DcMeasurementJobFeatures::Listener> listeners = {});

    void setEventHandlers(LinkJsonSession& session) override;
    void removeEventHandlers(LinkJsonSession& session) override;
    JobCategoryEnum getJobCategory() const override;

    // A copy of the stop conditions, and their replacement, under the job's
    // lock: any thread, also while another runs the job. The conditions are
    // shared, not copied.
    std::vector<std::shared_ptr<AbstractStopCondition>> getStopConditions() const;
    void setStopConditions(std::vector<std::shared_ptr<AbstractStopCondition>> stopConditions);

private:
    DcMeasurementJobFeatures features;
};

// A query job with one typed result, taken from the reply's "result" object.
// Only its named subclasses are instantiated.
template <class R, class P, const char* const* X>
class SingleValueMeasurementJobTemplate : public MeasurementJobTemplate<P, X> {
public:
    explicit SingleValueMeasurementJobTemplate(const P& parameters);
    // Every value of the source, its result too, as it was at one moment.
    SingleValueMeasurementJobTemplate(const SingleValueMeasurementJobTemplate& other);

    // A default R before the first run; from a run on, the value that run
    // gave, none when it gave none (a reply without it, a failed or lost run).
    // A copy taken whole, also while another thread runs the job.
    std::optional<R> getJobResult() const;
    bool resultComesOnlyWithJobDone() const override;

protected:
    SingleValueMeasurementJobTemplate(const SingleValueMeasurementJobTemplate& other,
                                      const MeasurementJob::LockedSource& locked);

    // The "result" read as R (readJobResult) becomes the result.
    JobResultRead extractJobResult(const boost::json::object& reply) override;
    // The "result" read as the record W (readJobResult), made into the result,
    // or none, by take; or why it cannot be read.
    template <class W, class Take>
    JobResultRead extractResultAs(const boost::json::object& reply, Take take);
    void resetJobResult() override;
    // Puts the run's result in place whole, made before the lock is taken.
    JobResultUpdate resultUpdate(R value);

private:
    // guarded by stateMutex
    std::optional<R> result = R{};
};
