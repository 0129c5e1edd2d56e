/*
 * Defines the members of the job class templates. MeasurementJobTemplate keeps its record in a
 * struct derived from P and turns it into the JSON parameters of the request. The AC and DC jobs
 * pass listeners to their feature objects and report a category. The single-value job reads one
 * typed result from the reply. The public getters and setters lock stateMutex, while copies and
 * frees that may take time happen outside it. Copy constructors take the source's lock once,
 * through a LockedSource, and pass it down the chain, so base and derived members are copied from
 * the same moment.
 */
#pragma once

// Member definitions of the job class templates. Include only in the sources
// that instantiate job classes explicitly.

#include <concepts>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include "ostrel_link_json/jobs/jobnames.hpp"
#include "ostrel_link_json/jobs/jobresult_json.hpp"
#include "ostrel_link_json/jobs/measurementjobtemplate.hpp"

// Delegates with empty meta data.
template <class P, const char* const* X>
MeasurementJobTemplate<P, X>::MeasurementJobTemplate(const P& parameters) : MeasurementJobTemplate(parameters, {})
{
}

// Only for jobs that take no parameters: their record is a default Parameterless.
template <class P, const char* const* X>
MeasurementJobTemplate<P, X>::MeasurementJobTemplate()
    requires std::same_as<P, AbstractMeasurementJob::Parameterless>
    : MeasurementJobTemplate(P{})
{
}

// The other constructors that do not copy end here, with the default job options.
template <class P, const char* const* X>
MeasurementJobTemplate<P, X>::MeasurementJobTemplate(const P& parameters,
                                                     const std::map<std::string, std::string>& metaData)
    : MeasurementJob(metaData, JobOptions{}), parameter(parameters)
{
}

// The LockedSource temporary lasts until the delegated constructor has returned, so the base and
// parameter are both copied while it is held.
template <class P, const char* const* X>
MeasurementJobTemplate<P, X>::MeasurementJobTemplate(const MeasurementJobTemplate& other)
    : MeasurementJobTemplate(other, LockedSource(other))
{
}

// Subclasses pass their own LockedSource here, so the source's lock is not taken a second time.
template <class P, const char* const* X>
MeasurementJobTemplate<P, X>::MeasurementJobTemplate(const MeasurementJobTemplate& other, const LockedSource& locked)
    : MeasurementJob(other, locked), parameter(other.parameter)
{
}

template <class P, const char* const* X>
P MeasurementJobTemplate<P, X>::getParameters() const
{
    std::lock_guard lock(stateMutex);
    // Returns a copy of only the P part of parameter, the record, without its XML wrapper.
    return parameter.parameterRecord();
}

template <class P, const char* const* X>
void MeasurementJobTemplate<P, X>::setParameters(const P& parameters)
{
    // Copied before the lock is taken, and the old record freed after it is let go: both may take time.
    P replacement = parameters;
    std::lock_guard lock(stateMutex);
    // Swapping through the P base exchanges only the record, and the MeasurementParameters part of
    // parameter stays as it is. The old record leaves in replacement and is freed at the end of
    // the function.
    std::swap(static_cast<P&>(parameter), replacement);
}

template <class P, const char* const* X>
const std::string& MeasurementJobTemplate<P, X>::getJobName() const
{
    return staticNameText<X>();
}

template <class P, const char* const* X>
boost::json::object MeasurementJobTemplate<P, X>::makeParameterObject() const
{
    // A job without parameters sends an empty object.
    if constexpr (std::same_as<P, AbstractMeasurementJob::Parameterless>) {
        return {};
    } else {
        // value_from must give a JSON object for P, since as_object throws for any other kind. The
        // object is then moved out of the temporary value rather than copied.
        auto jv = boost::json::value_from(parameter.parameterRecord());
        return std::move(jv.as_object());
    }
}

template <class P, const char* const* X>
AcMeasurementJob<P, X>::AcMeasurementJob(const P& parameters, const std::map<std::string, std::string>& metaData,
                                         std::vector<AcMeasurementJobFeatures::Listener> listeners)
    : MeasurementJobTemplate<P, X>(parameters, metaData), features(std::move(listeners))
{
}

// Only for the two calibration jobs: empty meta data and no listeners.
template <class P, const char* const* X>
AcMeasurementJob<P, X>::AcMeasurementJob(const P& parameters)
    requires(X == &JobNames::CALIBRATE_JOB_NAME || X == &JobNames::SET_CALIBRATION_DATA_JOB_NAME)
    : AcMeasurementJob(parameters, {})
{
}

template <class P, const char* const* X>
void AcMeasurementJob<P, X>::setEventHandlers(LinkJsonSession& session)
{
    features.setEventHandlers(session);
}

template <class P, const char* const* X>
void AcMeasurementJob<P, X>::removeEventHandlers(LinkJsonSession& session)
{
    features.removeEventHandlers(session);
}

template <class P, const char* const* X>
JobCategoryEnum AcMeasurementJob<P, X>::getJobCategory() const
{
    return JobCategoryEnum::AC;
}

template <class P, const char* const* X>
DcMeasurementJob<P, X>::DcMeasurementJob(const P& parameters, const std::map<std::string, std::string>& metaData,
                                         std::vector<std::shared_ptr<AbstractStopCondition>> stopConditions,
                                         std::vector<DcMeasurementJobFeatures::Listener> listeners)
    : MeasurementJobTemplate<P, X>(parameters, metaData), features(std::move(listeners))
{
    // stopConditions belongs to a base class, so it is set in the body rather than in the
    // initializer list. No lock is taken because the job is still being built.
    this->stopConditions = std::move(stopConditions);
}

template <class P, const char* const* X>
void DcMeasurementJob<P, X>::setEventHandlers(LinkJsonSession& session)
{
    features.setEventHandlers(session);
}

template <class P, const char* const* X>
void DcMeasurementJob<P, X>::removeEventHandlers(LinkJsonSession& session)
{
    features.removeEventHandlers(session);
}

template <class P, const char* const* X>
JobCategoryEnum DcMeasurementJob<P, X>::getJobCategory() const
{
    return JobCategoryEnum::DC;
}

template <class P, const char* const* X>
std::vector<std::shared_ptr<AbstractStopCondition>> DcMeasurementJob<P, X>::getStopConditions() const
{
    std::lock_guard lock(this->stateMutex);
    // The vector is copied, so the caller holds its own references to the same condition objects.
    return this->stopConditions;
}

template <class P, const char* const* X>
void DcMeasurementJob<P, X>::setStopConditions(std::vector<std::shared_ptr<AbstractStopCondition>> stopConditions)
{
    // The conditions given up are released after the lock is let go.
    std::lock_guard lock(this->stateMutex);
    this->stopConditions.swap(stopConditions);
}

template <class R, class P, const char* const* X>
SingleValueMeasurementJobTemplate<R, P, X>::SingleValueMeasurementJobTemplate(const P& parameters)
    : MeasurementJobTemplate<P, X>(parameters)
{
}

template <class R, class P, const char* const* X>
SingleValueMeasurementJobTemplate<R, P, X>::SingleValueMeasurementJobTemplate(
    const SingleValueMeasurementJobTemplate& other)
    : SingleValueMeasurementJobTemplate(other, MeasurementJob::LockedSource(other))
{
}

template <class R, class P, const char* const* X>
SingleValueMeasurementJobTemplate<R, P, X>::SingleValueMeasurementJobTemplate(
    const SingleValueMeasurementJobTemplate& other, const MeasurementJob::LockedSource& locked)
    : MeasurementJobTemplate<P, X>(other, locked), result(other.result)
{
}

template <class R, class P, const char* const* X>
std::optional<R> SingleValueMeasurementJobTemplate<R, P, X>::getJobResult() const
{
    std::lock_guard lock(this->stateMutex);
    // A copy of the optional taken under the lock.
    return result;
}

template <class R, class P, const char* const* X>
bool SingleValueMeasurementJobTemplate<R, P, X>::resultComesOnlyWithJobDone() const
{
    return true;
}

template <class R, class P, const char* const* X>
void SingleValueMeasurementJobTemplate<R, P, X>::resetJobResult()
{
    // Leaves none rather than a default R. A run whose reply gives no value then reads back as
    // none, and the default R shows only before the first run.
    result.reset();
}

template <class R, class P, const char* const* X>
JobResultUpdate SingleValueMeasurementJobTemplate<R, P, X>::resultUpdate(R value)
{
    // The value replaced goes with the update, once the lock is let go.
    return [this, published = std::optional<R>(std::move(value))]() mutable { published.swap(result); };
}

template <class R, class P, const char* const* X>
JobResultRead SingleValueMeasurementJobTemplate<R, P, X>::extractJobResult(const boost::json::object& reply)
{
    // W is R itself and take wraps the value unchanged, so any value that is read becomes the
    // result.
    return extractResultAs<R>(reply, [](R&& result) { return std::optional<R>(std::move(result)); });
}

template <class R, class P, const char* const* X>
template <class W, class Take>
JobResultRead SingleValueMeasurementJobTemplate<R, P, X>::extractResultAs(const boost::json::object& reply, Take take)
{
    // read holds either why the reply could not be read, or an optional W that is empty when the
    // reply has no result.
    auto read = readJobResult<W>(reply);
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    // When the reply has no result, or take gives none, the function falls through to a default
    // JobResultUpdate with no value to put in place.
    if (*read) {
        if (std::optional<R> result = take(std::move(**read))) {
            // The update is built here, outside the lock. It captures this, so it must run while
            // the job still exists.
            return resultUpdate(std::move(*result));
        }
    }
    return JobResultUpdate{};
}
