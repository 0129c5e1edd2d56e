#include "controlparameters_xml.hpp"

#include "json_common/protocol/jsonfields.hpp"
#include "ostrel_link_json/jobs/parameter_record_xml.hpp"

// The coupling's element text, found by argument-dependent lookup from the
// record element helpers.
void setElementText(tinyxml2::XMLElement& element, PotentiostatCoupling coupling)
{
    if (const char* name = potentiostatCouplingName(coupling)) {
        element.SetText(name);
    }
}

// Only a whole name counts; any other text, and no text, keep the coupling.
void readElementText(const tinyxml2::XMLElement& element, PotentiostatCoupling& coupling)
{
    if (const char* text = element.GetText()) {
        coupling = JsonFields::enumFromName<PotentiostatCoupling>(text).value_or(coupling);
    }
}

OSTREL_DEFINE_PARAMETER_RECORD_XML(SwitchOnParameters)
OSTREL_DEFINE_PARAMETER_RECORD_XML(SwitchOnQuickParameters)
OSTREL_DEFINE_PARAMETER_RECORD_XML(SwitchOffParameters)
OSTREL_DEFINE_PARAMETER_RECORD_XML(GetPotentiostatStateParameters)
OSTREL_DEFINE_PARAMETER_RECORD_XML(BeepParameters)
OSTREL_DEFINE_PARAMETER_RECORD_XML(SleepParameters)
