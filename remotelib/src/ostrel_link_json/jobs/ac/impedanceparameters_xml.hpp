#pragma once

// The <parameters> XML forms of the impedance records: bias (and for GEIS the
// current amplitude limits), the optional settings when set, then a
// <frequency_range> with the generated range or one <entry> per table point.
// Doubles are written with 17 significant digits. The readers never fail.

#include "json_common/job_parameters/eismultisineparameters.hpp"
#include "json_common/job_parameters/eisparameters.hpp"
#include "json_common/job_parameters/geisparameters.hpp"
#include "ostrel_link_json/jobs/parameter_object_json.hpp"

OSTREL_DECLARE_PARAMETER_RECORD_XML(EisParametersGenerate)
OSTREL_DECLARE_PARAMETER_RECORD_XML(EisParametersFrequencyTable)
OSTREL_DECLARE_PARAMETER_RECORD_XML(EisMultisineParametersGenerate)
OSTREL_DECLARE_PARAMETER_RECORD_XML(EisMultiSineTable)
OSTREL_DECLARE_PARAMETER_RECORD_XML(GeisVaParametersGenerate)
OSTREL_DECLARE_PARAMETER_RECORD_XML(GeisVaParametersFrequencyTable)
