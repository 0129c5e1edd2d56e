#include "jobparameterfactory.hpp"

#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>

#include "ostrel_link_json/jobs/ac/jobs/impedancejobs.hpp"
#include "ostrel_link_json/jobs/control/jobs/controljobs.hpp"
#include "ostrel_link_json/jobs/control/jobs/devicejobs.hpp"
#include "ostrel_link_json/jobs/control/jobs/hardwarejobs.hpp"
#include "ostrel_link_json/jobs/dc/jobs/dcjobs.hpp"
#include "ostrel_link_json/jobs/jobnames.hpp"

namespace {

template <class P>
std::shared_ptr<MeasurementParameters> parametersFromJson(const boost::json::value& parameters)
{
    return std::make_shared<SerializableParameterStruct<P>>(boost::json::value_to<P>(parameters));
}

template <class P>
concept ReadableFromXml = requires(const tinyxml2::XMLElement& element, P& record) {
    readParametersElement(element, record);
};

// Registers the wire name of a job class with the builders of its parameter
// record; a record without an XML reading gets the builder of no parameters.
template <class Job>
void registerBuilderInFactory(JobParameterFactory* factory)
{
    using P = typename Job::ParameterRecord;
    JobParameterFactory::XmlBuilder fromXml = &noParametersFromXml;
    if constexpr (ReadableFromXml<P>) {
        fromXml = &parametersFromXml<P>;
    }
    factory->registerBuilder(staticNameText<Job::jobNameConstant>(), {&parametersFromJson<P>, std::move(fromXml)});
}

} // namespace

const JobParameterFactory& JobParameterFactory::getInstance()
{
    // Never destroyed: job infos may still be read while the process shuts down.
    static const JobParameterFactory* const instance = new JobParameterFactory();
    return *instance;
}

namespace {

// Made as the library is loaded, not by the first job info read (a transport
// thread's, perhaps), which a fork taken meanwhile would leave half made in the child.
[[maybe_unused]] const JobParameterFactory& parameterFactoryMadeAtLoad = JobParameterFactory::getInstance();

} // namespace

JobParameterFactory::JobParameterFactory()
{
    registerAllBuilders();
}

const JobParameterFactory::Builders* JobParameterFactory::find(std::string_view jobTypeName) const
{
    const auto found = builders.find(jobTypeName);
    return found == builders.end() ? nullptr : &found->second;
}

void JobParameterFactory::registerBuilder(std::string jobTypeName, Builders jobTypeBuilders)
{
    builders.insert_or_assign(std::move(jobTypeName), std::move(jobTypeBuilders));
}

void JobParameterFactory::registerAllBuilders()
{
    registerBuilderInFactory<EisGenerateJob>(this);
    registerBuilderInFactory<EisFrequencyTableJob>(this);
    registerBuilderInFactory<EisMultisineTableJob>(this);
    registerBuilderInFactory<EisMultisineGenerateJob>(this);
    registerBuilderInFactory<GeisVaGenerateJob>(this);
    registerBuilderInFactory<GeisVaFrequencyTableJob>(this);
    // Parameters of "ac_cv" can be held and written, though no such job can be started.
    registerBuilderInFactory<DcMeasurementJob<AcCvParameters, &JobNames::AC_CV_JOB_NAME>>(this);
    registerBuilderInFactory<CvJob>(this);
    registerBuilderInFactory<FastCyclingJob>(this);
    registerBuilderInFactory<DpvJob>(this);
    registerBuilderInFactory<NpvJob>(this);
    registerBuilderInFactory<OcvJob>(this);
    registerBuilderInFactory<PogaJob>(this);
    registerBuilderInFactory<RampJob>(this);
    registerBuilderInFactory<SteadyStairsJob>(this);
    registerBuilderInFactory<SwvJob>(this);
    registerBuilderInFactory<WaveJob>(this);
    registerBuilderInFactory<WaveFileJob>(this);
    registerBuilderInFactory<BeepJob>(this);
    registerBuilderInFactory<GetAdcStateJob>(this);
    registerBuilderInFactory<GetPotentiostatStateJob>(this);
    registerBuilderInFactory<MeasureIntegralJob>(this);
    registerBuilderInFactory<SetActiveCurrentRangesJob>(this);
    registerBuilderInFactory<SetVoltageRangeJob>(this);
    registerBuilderInFactory<SetActiveGainsJob>(this);
    registerBuilderInFactory<SetBiasJob>(this);
    registerBuilderInFactory<SetCableOptionsJob>(this);
    registerBuilderInFactory<SetFirmwareUpdateJob>(this);
    registerBuilderInFactory<SetHardwarePropertyJob>(this);
    registerBuilderInFactory<SetHardwareSettingsJob>(this);
    registerBuilderInFactory<SetLedColorJob>(this);
    registerBuilderInFactory<SleepJob>(this);
    registerBuilderInFactory<SwitchOffJob>(this);
    registerBuilderInFactory<SwitchOnQuickJob>(this);
    registerBuilderInFactory<SwitchOnJob>(this);
}
