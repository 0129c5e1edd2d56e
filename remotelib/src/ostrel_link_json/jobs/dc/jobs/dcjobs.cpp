/*
 * Emits the one compiled copy of each DC job class: explicit instantiation definitions for the
 * eleven records listed here, each paired with its wire-name constant. The included implementation
 * header supplies the template member bodies. dcjobs.hpp declares these same instantiations
 * extern, so every other file links to the copies made here.
 */
#include "dcjobs.hpp"

#include "ostrel_link_json/jobs/measurementjobtemplate_impl.hpp"

// The base template is instantiated on its own line because explicitly instantiating the derived
// class does not emit the base's member definitions.
template class MeasurementJobTemplate<CvParameters, &JobNames::CV_JOB_NAME>;
template class MeasurementJobTemplate<DpvParameters, &JobNames::DPV_JOB_NAME>;
template class MeasurementJobTemplate<FastCyclingParameters, &JobNames::FAST_CYCLING_JOB_NAME>;
template class MeasurementJobTemplate<NpvParameters, &JobNames::NPV_JOB_NAME>;
template class MeasurementJobTemplate<OcvParameters, &JobNames::OCV_JOB_NAME>;
template class MeasurementJobTemplate<PogaParameters, &JobNames::POGA_JOB_NAME>;
template class MeasurementJobTemplate<RampParameters, &JobNames::RAMP_JOB_NAME>;
template class MeasurementJobTemplate<SteadyStairsParameters, &JobNames::STEADYSTAIRS_JOB_NAME>;
template class MeasurementJobTemplate<SwvParameters, &JobNames::SWV_JOB_NAME>;
template class MeasurementJobTemplate<WaveParameters, &JobNames::WAVE_JOB_NAME>;
template class MeasurementJobTemplate<WaveFileParameters, &JobNames::WAVE_FILE_JOB_NAME>;

// Each line must match one extern declaration in dcjobs.hpp, record and constant alike; otherwise
// code that uses that job's members fails to link.
template class DcMeasurementJob<CvParameters, &JobNames::CV_JOB_NAME>;
template class DcMeasurementJob<DpvParameters, &JobNames::DPV_JOB_NAME>;
template class DcMeasurementJob<FastCyclingParameters, &JobNames::FAST_CYCLING_JOB_NAME>;
template class DcMeasurementJob<NpvParameters, &JobNames::NPV_JOB_NAME>;
template class DcMeasurementJob<OcvParameters, &JobNames::OCV_JOB_NAME>;
template class DcMeasurementJob<PogaParameters, &JobNames::POGA_JOB_NAME>;
template class DcMeasurementJob<RampParameters, &JobNames::RAMP_JOB_NAME>;
template class DcMeasurementJob<SteadyStairsParameters, &JobNames::STEADYSTAIRS_JOB_NAME>;
template class DcMeasurementJob<SwvParameters, &JobNames::SWV_JOB_NAME>;
template class DcMeasurementJob<WaveParameters, &JobNames::WAVE_JOB_NAME>;
template class DcMeasurementJob<WaveFileParameters, &JobNames::WAVE_FILE_JOB_NAME>;
