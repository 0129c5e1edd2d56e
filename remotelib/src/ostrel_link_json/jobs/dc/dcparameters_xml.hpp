#pragma once

// The <parameters> XML forms of the DC technique records. Every record but the
// wave record writes its members in member-list order, doubles in their shortest
// round-trip text; the wave record writes 17 significant digits and its values
// as one CDATA block.

#include "json_common/job_parameters/dcparameters.hpp"
#include "ostrel_link_json/jobs/parameter_object_json.hpp"

OSTREL_DECLARE_PARAMETER_RECORD_XML(CvParameters)
OSTREL_DECLARE_PARAMETER_RECORD_XML(AcCvParameters)
OSTREL_DECLARE_PARAMETER_RECORD_XML(DpvParameters)
OSTREL_DECLARE_PARAMETER_RECORD_XML(FastCyclingParameters)
OSTREL_DECLARE_PARAMETER_RECORD_XML(NpvParameters)
OSTREL_DECLARE_PARAMETER_RECORD_XML(OcvParameters)
OSTREL_DECLARE_PARAMETER_RECORD_XML(PogaParameters)
OSTREL_DECLARE_PARAMETER_RECORD_XML(RampParameters)
OSTREL_DECLARE_PARAMETER_RECORD_XML(SteadyStairsParameters)
OSTREL_DECLARE_PARAMETER_RECORD_XML(SwvParameters)
OSTREL_DECLARE_PARAMETER_RECORD_XML(WaveFileParameters)

void writeParametersElement(OXml::XmlWriteContext& context, const WaveParameters& record);
// Reads what the writer writes, as leniently as the other records: a member
// whose element is missing or does not read keeps its value, "repetitions"
// of an element that does not read is 0, and the values are kept only when
// every entry of the list reads as one number, so that none is taken for
// another.
void readParametersElement(const tinyxml2::XMLElement& element, WaveParameters& record);
extern template struct SerializableParameterStruct<WaveParameters>;
