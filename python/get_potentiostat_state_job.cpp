// PotentiostatState and the query of one potentiostat's state; the constructor
// of the clock initialisation job, which the module body declares.

#include <array>

#include "control_job_pattern.hpp"
#include "ostrel_link_json/jobs/control/jobs/controljobs.hpp"
#include "ostrel_link_json/jobs/control/jobs/devicejobs.hpp"
#include "register.hpp"

using namespace ControlJobBinding;

namespace {

// Docstrings for the twelve PotentiostatState members, added as properties in this order; the
// array size of 12 must equal the number of entries.
const std::array<DescribedBinding::MemberDoc, 12> potentiostatStateDocs{{
    {"switched_on", "state whether the potentiostat is on"},
    {"autocompensation_on", "state whether the autocompensation is on, usually true"},
    {"bias", "DC value"},
    {"coupling", "current feedback type, such as potentiostatic or galvanostatic"},
    {"voltage_range_index", "voltage range as index"},
    {"compliance_range_index", "compliance range as index"},
    {"current_range_index", "current range as index"},
    {"bandwidth_index", "bandwidth range as index"},
    {"current_range_integration_time", "current range integration time for the ranging process"},
    {"current_range_relaxation_time", "current range relaxation time for the ranging process"},
    {"active_current_range_indexes", "current ranges which are used for the measurement"},
    {"active_bandwidth_indexes", "bandwidths which are used for the measurement"},
}};

} // namespace

// Binds PotentiostatState first, then the parameter class, then the potentiostat state job.
void init_get_potentiostat_state_job_wrap(pybind11::module_& control)
{
    // Default-constructible from Python; each entry of potentiostatStateDocs becomes a property of
    // the same name.
    py::class_<PotentiostatState> potentiostatState(control, "PotentiostatState");
    potentiostatState.def(py::init<>());
    DescribedBinding::defineMemberProperties<PotentiostatState>(potentiostatState, potentiostatStateDocs);

    // The docstring shows both locator forms the potentiostat parameter accepts: a url such as
    // MAIN:1:POT or a urn such as 354531:POT.
    const JobRow<GetPotentiostatStateJob> getPotentiostatState{
        .name = "GetPotentiostatStateJob",
        .initDoc = "\n    GetPotentiostatStateJob job\n\n"
                   "    Queries the status and information for a potentiostat.\n\n"
                   "    Url examples:\n\n"
                   "    - QEV:1:EXT2:POT\n"
                   "    - MAIN:1:POT\n\n"
                   "    Urn example:\n\n"
                   "    - 354531:POT\n\n"
                   "    :param potentiostat: url or urn of the desired potentiostat.\n\n" +
                   jobStartExample("get_potentiostat_state", {R"("potentiostat": "MAIN:1:POT")"},
                                   "get-potentiostat-state-job-uuid-example"),
        .parameterClass = "GetPotentiostatStateParametersPy",
        .resultDoc = "\n    Get the queried potentiostat state.\n\n"
                     "    :returns: object with the potentiostat state\n",
    };

    defineParameterClass(control, getPotentiostatState);
    defineJob(control, getPotentiostatState);
}

// Gives an InitializeRtcJob class the module already holds its constructor; jobClass must be the
// Python class bound to InitializeRtcJob.
void def_initialize_rtc_job_init(pybind11::handle jobClass)
{
    // The row carries only a name and a docstring: there is no parameter class or result doc, and
    // the example passes no parameters.
    const JobRow<InitializeRtcJob> initializeRtc{
        .name = "InitializeRtcJob",
        .initDoc = "\n    Initialize Rtc Job\n\n"
                   "    Initializes the real-time clock (RTC) of the VQ3. This job must be run after the CPU\n"
                   "    battery has been replaced.\n\n" +
                   jobStartExample("initialize_rtc", {}, "initialize-rtc-job-uuid-example"),
    };
    // reinterpret_borrow takes a new reference without any type check, so a handle to another
    // class would be treated as InitializeRtcJob's class unchecked.
    auto initializeRtcClass = py::reinterpret_borrow<JobClass<InitializeRtcJob>>(jobClass);
    // The borrowed reference is released when initializeRtcClass leaves scope; the class itself
    // stays owned by whoever created it.
    defineRecordInit(initializeRtcClass, initializeRtc);
}
