/*
 * Writes the calibrate job's record as a <parameters> element through tinyxml2. A new element is
 * built from its four members and handed back in context.element. The service records' writers
 * have empty bodies. The explicit instantiations give each record's SerializableParameterStruct
 * its single definition, matching the header's extern list.
 */
#include "calibrationparameters_xml.hpp"

#include <tinyxml2.h>

#include "ostrel_link_json/xml/xmlrecordelements.hpp"

void writeParametersElement(OXml::XmlWriteContext& context, const CalibrateParametersString& record)
{
    // NewElement creates the element without attaching it to any parent. It reaches the caller
    // only through context.element at the end.
    auto* element = context.document.NewElement("parameters");
    OXml::setText(*element->InsertNewChildElement("calibration_type"), record.calibration_type);
    OXml::setText(*element->InsertNewChildElement("calibration_path"), record.calibration_path);
    // Both wrapper elements are inserted before their loops run, so an empty list still leaves an
    // empty <indexes_element> or <paths_element>.
    auto* indexes = element->InsertNewChildElement("indexes_element");
    for (const auto index : record.indexes) {
        OXml::setElementText(*indexes->InsertNewChildElement("index"), index);
    }
    auto* paths = element->InsertNewChildElement("paths_element");
    for (const auto& path : record.paths) {
        OXml::setText(*paths->InsertNewChildElement("path"), path);
    }
    context.element = element;
}

// These bodies leave context.element as the caller set it.
void writeParametersElement(OXml::XmlWriteContext&, const SetCalibrationDataParameters&) {}
void writeParametersElement(OXml::XmlWriteContext&, const GetCalibrationDataParameters&) {}
void writeParametersElement(OXml::XmlWriteContext&, const SetMeshJsonFileParameters&) {}
void writeParametersElement(OXml::XmlWriteContext&, const GetFilterUsageMatrixParameters&) {}

template struct SerializableParameterStruct<CalibrateParametersString>;
template struct SerializableParameterStruct<SetCalibrationDataParameters>;
template struct SerializableParameterStruct<GetCalibrationDataParameters>;
template struct SerializableParameterStruct<SetMeshJsonFileParameters>;
template struct SerializableParameterStruct<GetFilterUsageMatrixParameters>;
