/*
 * Gives the six impedance measurement jobs their type names, each an AcMeasurementJob that pairs a
 * parameter record with the address of its job name constant. It then declares the matching
 * specializations of both AcMeasurementJob and MeasurementJobTemplate as instantiated elsewhere.
 */
#pragma once

// The impedance job classes. Each is compiled once, in impedancejobs.cpp.

#include "ostrel_link_json/jobs/ac/impedanceparameters_xml.hpp"
#include "ostrel_link_json/jobs/jobnames.hpp"
#include "ostrel_link_json/jobs/measurementjobtemplate.hpp"

using EisGenerateJob = AcMeasurementJob<EisParametersGenerate, &JobNames::EIS_GENERATE_JOB_NAME>;
using EisFrequencyTableJob = AcMeasurementJob<EisParametersFrequencyTable, &JobNames::EIS_TABLE_JOB_NAME>;
using EisMultisineGenerateJob =
    AcMeasurementJob<EisMultisineParametersGenerate, &JobNames::EIS_MULTISINE_GENERATE_JOB_NAME>;
using EisMultisineTableJob = AcMeasurementJob<EisMultiSineTable, &JobNames::EIS_MULTISINE_TABLE_JOB_NAME>;
using GeisVaGenerateJob = AcMeasurementJob<GeisVaParametersGenerate, &JobNames::GEIS_VA_GENERATE_JOB_NAME>;
using GeisVaFrequencyTableJob = AcMeasurementJob<GeisVaParametersFrequencyTable, &JobNames::GEIS_VA_TABLE_JOB_NAME>;

// Each extern line stops every including file from instantiating that specialization itself. A new
// alias needs lines here for both templates, with the same two arguments, plus an explicit
// instantiation in the source. Otherwise it is instantiated implicitly wherever it is used.
extern template class MeasurementJobTemplate<EisParametersGenerate, &JobNames::EIS_GENERATE_JOB_NAME>;
extern template class MeasurementJobTemplate<EisParametersFrequencyTable, &JobNames::EIS_TABLE_JOB_NAME>;
extern template class MeasurementJobTemplate<EisMultisineParametersGenerate,
                                             &JobNames::EIS_MULTISINE_GENERATE_JOB_NAME>;
extern template class MeasurementJobTemplate<EisMultiSineTable, &JobNames::EIS_MULTISINE_TABLE_JOB_NAME>;
extern template class MeasurementJobTemplate<GeisVaParametersGenerate, &JobNames::GEIS_VA_GENERATE_JOB_NAME>;
extern template class MeasurementJobTemplate<GeisVaParametersFrequencyTable, &JobNames::GEIS_VA_TABLE_JOB_NAME>;

// The arguments must match the aliases above exactly. A different record or name address declares
// another specialization, and that one would still be instantiated implicitly.
extern template class AcMeasurementJob<EisParametersGenerate, &JobNames::EIS_GENERATE_JOB_NAME>;
extern template class AcMeasurementJob<EisParametersFrequencyTable, &JobNames::EIS_TABLE_JOB_NAME>;
extern template class AcMeasurementJob<EisMultisineParametersGenerate, &JobNames::EIS_MULTISINE_GENERATE_JOB_NAME>;
extern template class AcMeasurementJob<EisMultiSineTable, &JobNames::EIS_MULTISINE_TABLE_JOB_NAME>;
extern template class AcMeasurementJob<GeisVaParametersGenerate, &JobNames::GEIS_VA_GENERATE_JOB_NAME>;
extern template class AcMeasurementJob<GeisVaParametersFrequencyTable, &JobNames::GEIS_VA_TABLE_JOB_NAME>;
