/*
 * Explicitly instantiates the measurement job templates for the six impedance parameter records,
 * so their definitions from the _impl header are compiled once here. Each record is paired with
 * the address of its job name constant, which makes that name part of the instantiated type.
 */
#include "impedancejobs.hpp"

#include "ostrel_link_json/jobs/measurementjobtemplate_impl.hpp"

template class MeasurementJobTemplate<EisParametersGenerate, &JobNames::EIS_GENERATE_JOB_NAME>;
template class MeasurementJobTemplate<EisParametersFrequencyTable, &JobNames::EIS_TABLE_JOB_NAME>;
template class MeasurementJobTemplate<EisMultisineParametersGenerate, &JobNames::EIS_MULTISINE_GENERATE_JOB_NAME>;
template class MeasurementJobTemplate<EisMultiSineTable, &JobNames::EIS_MULTISINE_TABLE_JOB_NAME>;
template class MeasurementJobTemplate<GeisVaParametersGenerate, &JobNames::GEIS_VA_GENERATE_JOB_NAME>;
template class MeasurementJobTemplate<GeisVaParametersFrequencyTable, &JobNames::GEIS_VA_TABLE_JOB_NAME>;

// The same six record and name pairs are instantiated for AcMeasurementJob as well; an explicit
// instantiation covers only the one class template it names.
template class AcMeasurementJob<EisParametersGenerate, &JobNames::EIS_GENERATE_JOB_NAME>;
template class AcMeasurementJob<EisParametersFrequencyTable, &JobNames::EIS_TABLE_JOB_NAME>;
template class AcMeasurementJob<EisMultisineParametersGenerate, &JobNames::EIS_MULTISINE_GENERATE_JOB_NAME>;
template class AcMeasurementJob<EisMultiSineTable, &JobNames::EIS_MULTISINE_TABLE_JOB_NAME>;
template class AcMeasurementJob<GeisVaParametersGenerate, &JobNames::GEIS_VA_GENERATE_JOB_NAME>;
template class AcMeasurementJob<GeisVaParametersFrequencyTable, &JobNames::GEIS_VA_TABLE_JOB_NAME>;
