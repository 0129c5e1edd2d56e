#include "parameter_object_json.hpp"

std::shared_ptr<MeasurementParameters> noParametersFromXml(const tinyxml2::XMLElement*)
{
    return nullptr;
}
