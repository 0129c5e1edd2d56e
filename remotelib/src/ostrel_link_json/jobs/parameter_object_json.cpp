/*
 * Provides the XML reader and writer for parameterless jobs: a few job names write an empty
 * parameters element, and the rest write none.
 */
#include "parameter_object_json.hpp"

#include <algorithm>
#include <array>

#include <tinyxml2.h>

#include "ostrel_link_json/jobs/jobnames.hpp"

namespace {

// The jobs without parameters whose job information holds an empty <parameters> element.
constexpr std::array<std::string_view, 4> jobsWithEmptyParametersElement{
    JobNames::INITIALIZE_RTC_JOB_NAME,
    JobNames::SWITCH_ALL_OFF_JOB_NAME,
    JobNames::REENUMERATE_HARDWARE_JOB_NAME,
    JobNames::REBOOT_JOB_NAME,
};

} // namespace

std::shared_ptr<MeasurementParameters> noParametersFromXml(const tinyxml2::XMLElement*)
{
    // The element is ignored, and a null pointer means no parameters.
    return nullptr;
}

void writeParameterlessElement(OXml::XmlWriteContext& context, std::string_view jobName)
{
    // Any other job name leaves context.element as it was.
    if (std::ranges::find(jobsWithEmptyParametersElement, jobName) != jobsWithEmptyParametersElement.end()) {
        context.element = context.document.NewElement("parameters");
    }
}
