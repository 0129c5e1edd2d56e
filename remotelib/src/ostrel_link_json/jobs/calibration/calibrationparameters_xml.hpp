#pragma once

// The <parameters> XML forms of the calibration and service job records. Only
// the calibrate job's record has one; the service records write no element.
// None of them is read back from XML.

#include "json_common/job_parameters/calibrationparameters.hpp"
#include "json_common/job_parameters/serviceparameters.hpp"
#include "ostrel_link_json/jobs/parameter_object_json.hpp"

// <calibration_type>, <calibration_path>, then <indexes_element> with one <index>
// per index and <paths_element> with one <path> per path, both always written.
void writeParametersElement(OXml::XmlWriteContext& context, const CalibrateParametersString& record);

void writeParametersElement(OXml::XmlWriteContext& context, const SetCalibrationDataParameters& record);
void writeParametersElement(OXml::XmlWriteContext& context, const GetCalibrationDataParameters& record);
void writeParametersElement(OXml::XmlWriteContext& context, const SetMeshJsonFileParameters& record);
void writeParametersElement(OXml::XmlWriteContext& context, const GetFilterUsageMatrixParameters& record);

extern template struct SerializableParameterStruct<CalibrateParametersString>;
extern template struct SerializableParameterStruct<SetCalibrationDataParameters>;
extern template struct SerializableParameterStruct<GetCalibrationDataParameters>;
extern template struct SerializableParameterStruct<SetMeshJsonFileParameters>;
extern template struct SerializableParameterStruct<GetFilterUsageMatrixParameters>;
