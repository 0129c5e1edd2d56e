/*
 * Names each DC technique job by DcMeasurementJob over its parameter record and the address of its
 * JobNames wire-name constant. Each constant has one address, so every file that names a job names
 * the same type. The XML header puts each record's <parameters> reader and writer in view wherever
 * these jobs are named, which lets the parameter factory pick the XML builder. The extern
 * declarations below stop every including file from compiling the classes' members itself.
 */
#pragma once

// The DC technique job classes. Each is compiled once, in dcjobs.cpp.

#include "ostrel_link_json/jobs/dc/dcparameters_xml.hpp"
#include "ostrel_link_json/jobs/jobnames.hpp"
#include "ostrel_link_json/jobs/measurementjobtemplate.hpp"

using CvJob = DcMeasurementJob<CvParameters, &JobNames::CV_JOB_NAME>;
using DpvJob = DcMeasurementJob<DpvParameters, &JobNames::DPV_JOB_NAME>;
using FastCyclingJob = DcMeasurementJob<FastCyclingParameters, &JobNames::FAST_CYCLING_JOB_NAME>;
using NpvJob = DcMeasurementJob<NpvParameters, &JobNames::NPV_JOB_NAME>;
using OcvJob = DcMeasurementJob<OcvParameters, &JobNames::OCV_JOB_NAME>;
using PogaJob = DcMeasurementJob<PogaParameters, &JobNames::POGA_JOB_NAME>;
using RampJob = DcMeasurementJob<RampParameters, &JobNames::RAMP_JOB_NAME>;
using SteadyStairsJob = DcMeasurementJob<SteadyStairsParameters, &JobNames::STEADYSTAIRS_JOB_NAME>;
using SwvJob = DcMeasurementJob<SwvParameters, &JobNames::SWV_JOB_NAME>;
using WaveJob = DcMeasurementJob<WaveParameters, &JobNames::WAVE_JOB_NAME>;
using WaveFileJob = DcMeasurementJob<WaveFileParameters, &JobNames::WAVE_FILE_JOB_NAME>;

// Both the base template and the derived class are declared extern, because the derived class's
// declaration does not cover its base. This list must stay the same as the definitions in
// dcjobs.cpp.
extern template class MeasurementJobTemplate<CvParameters, &JobNames::CV_JOB_NAME>;
extern template class MeasurementJobTemplate<DpvParameters, &JobNames::DPV_JOB_NAME>;
extern template class MeasurementJobTemplate<FastCyclingParameters, &JobNames::FAST_CYCLING_JOB_NAME>;
extern template class MeasurementJobTemplate<NpvParameters, &JobNames::NPV_JOB_NAME>;
extern template class MeasurementJobTemplate<OcvParameters, &JobNames::OCV_JOB_NAME>;
extern template class MeasurementJobTemplate<PogaParameters, &JobNames::POGA_JOB_NAME>;
extern template class MeasurementJobTemplate<RampParameters, &JobNames::RAMP_JOB_NAME>;
extern template class MeasurementJobTemplate<SteadyStairsParameters, &JobNames::STEADYSTAIRS_JOB_NAME>;
extern template class MeasurementJobTemplate<SwvParameters, &JobNames::SWV_JOB_NAME>;
extern template class MeasurementJobTemplate<WaveParameters, &JobNames::WAVE_JOB_NAME>;
extern template class MeasurementJobTemplate<WaveFileParameters, &JobNames::WAVE_FILE_JOB_NAME>;

// A new DC job needs an alias above, a line here, a line in the base list and the two matching
// definitions in dcjobs.cpp. For its parameters to be rebuilt, it also needs a registration in
// JobParameterFactory.
extern template class DcMeasurementJob<CvParameters, &JobNames::CV_JOB_NAME>;
extern template class DcMeasurementJob<DpvParameters, &JobNames::DPV_JOB_NAME>;
extern template class DcMeasurementJob<FastCyclingParameters, &JobNames::FAST_CYCLING_JOB_NAME>;
extern template class DcMeasurementJob<NpvParameters, &JobNames::NPV_JOB_NAME>;
extern template class DcMeasurementJob<OcvParameters, &JobNames::OCV_JOB_NAME>;
extern template class DcMeasurementJob<PogaParameters, &JobNames::POGA_JOB_NAME>;
extern template class DcMeasurementJob<RampParameters, &JobNames::RAMP_JOB_NAME>;
extern template class DcMeasurementJob<SteadyStairsParameters, &JobNames::STEADYSTAIRS_JOB_NAME>;
extern template class DcMeasurementJob<SwvParameters, &JobNames::SWV_JOB_NAME>;
extern template class DcMeasurementJob<WaveParameters, &JobNames::WAVE_JOB_NAME>;
extern template class DcMeasurementJob<WaveFileParameters, &JobNames::WAVE_FILE_JOB_NAME>;
