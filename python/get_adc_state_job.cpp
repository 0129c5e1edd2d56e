// AdcStateInfo and the query of a converter's active gains.

#include <array>

#include "control_job_pattern.hpp"
#include "ostrel_link_json/jobs/control/jobs/controljobs.hpp"
#include "register.hpp"

using namespace ControlJobBinding;

namespace {

// Member name and docstring pairs for AdcStateInfo's properties; the array's size, 1, must equal
// the number of entries listed.
const std::array<DescribedBinding::MemberDoc, 1> adcStateInfoDocs{{
    {"active_gain_indexes", "\n    list of gain indexes active during measurements\n"},
}};

} // namespace

void init_get_adc_state_job_wrap(pybind11::module_& control)
{
    // The two adjacent literals join at compile time into one C string, so the + compiles only
    // because jobStartExample returns a class-type string, not a pointer.
    const JobRow<GetAdcStateJob> getAdcState{
        .name = "GetAdcStateJob",
        .initDoc = "\n    Get the state of the analog-to-digital converter job.\n\n"
                   "    :param adc: locator of the ADC like \"KIR:1:KIR_U\"\n\n" +
                   jobStartExample("get_adc_state", {R"("adc": "KIR:1:KIR_U")"}, "get-adc-state-job-uuid-example"),
        .parameterClass = "GetAdcStateParametersPy",
        .resultDoc = "\n    Get the state of the analog-to-digital converter.\n\n"
                     "    :returns: object with the state\n",
    };

    defineParameterClass(control, getAdcState);
    // Bound after the parameter class and before the job class; default-constructible from Python.
    py::class_<AdcStateInfo> adcStateInfo(control, "AdcStateInfo");
    adcStateInfo.def(py::init<>(), "\n    Object which contains the state of the adc\n");
    // Adds one property per entry of adcStateInfoDocs, named by its first field and documented by
    // its second.
    DescribedBinding::defineMemberProperties<AdcStateInfo>(adcStateInfo, adcStateInfoDocs);
    defineJob(control, getAdcState);
}
