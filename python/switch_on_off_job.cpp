// The jobs that switch potentiostats on and off, and the constructor of the
// hardware re-enumeration job, which the module body declares.

#include <string>

#include "control_job_pattern.hpp"
#include "ostrel_link_json/jobs/control/jobs/controljobs.hpp"
#include "register.hpp"

using namespace ControlJobBinding;

namespace {

// Shared by both switch-on jobs, after their own description.
const char* const switchOnModesAndParameters =
    "    In potentiostatic mode all following primitives are executed potentiostatically, in galvanostatic mode\n"
    "    galvanostatically. In galvanostatic mode all passed values are currents, for example the vertex values\n"
    "    of the cyclic voltammetry. Only a few methods need an explicit operating mode.\n\n"
    "    In FRA_PROBE mode the potentiostat switches to internal feedback. Only an FRA probe may be connected,\n"
    "    and the potentiostatic_polynomial of the MAIN potentiostat must hold the gain and the offset of the\n"
    "    external source or sink.\n\n"
    "    Url examples:\n\n"
    "    - QEV:1:EXT2:POT\n"
    "    - MAIN:1:POT\n\n"
    "    Urn example:\n\n"
    "    - 354531:POT\n\n"
    "    :param potentiostat: url or urn of the desired potentiostat\n"
    "    :param coupling: coupling how the potentiostat is operated potentiostatically or galvanostatically\n"
    "    :param bias: DC value\n"
    "    :param voltage_range_index: voltage range as index with which to switch on\n"
    "    :param compliance_range_index: compliance range as index with which to switch on\n\n";

// Builds the JSON start example for both switch-on jobs; only the job type differs, so the
// parameter values shown stay identical in the two docstrings.
std::string switchOnExample(const char* type)
{
    // Each list entry is one ready-made JSON member; the last argument is the identifier passed to
    // jobStartExample for the example.
    return jobStartExample(type,
                           {R"("potentiostat": "MAIN:1:POT")", R"("coupling": "POTENTIOSTATIC")", R"("bias": 1.5)",
                            R"("voltage_range_index": 2)", R"("compliance_range_index": 1)"},
                           "switch-on-job-uuid-example");
}

} // namespace

// Builds one row per job, then defines the parameter classes before any job that names one in
// parameterClass.
void init_switch_on_off_job_wrap(pybind11::module_& control)
{
    // Both range indexes default to 0, the record's own value.
    const JobRow<SwitchOnJob, 2> switchOn{
        .name = "SwitchOnJob",
        .initDoc = std::string("\n    Switch on job with checks.\n\n"
                               "    The job checks whether the set point has been set correctly and whether the\n"
                               "    voltages and currents are within range, so switching on takes longer. If the set\n"
                               "    point cannot be switched on correctly, the potentiostat is switched off again\n"
                               "    immediately.\n\n") +
                   switchOnModesAndParameters + switchOnExample("switch_on"),
        .parameterClass = "SwitchOnParametersPy",
        .resultDoc = "\n    Get the result of the switch on.\n\n"
                     "    :returns: object with the values\n",
    };
    // Shares the parameter text and example layout with SwitchOnJob but gives no resultDoc, unlike
    // switchOn.
    const JobRow<SwitchOnQuickJob, 2> switchOnQuick{
        .name = "SwitchOnQuickJob",
        .initDoc = std::string("\n    Switch on quick job\n\n"
                               "    The job does not check whether the potentiostat was switched on at the desired\n"
                               "    value; the script decides how to go on after switching on.\n\n") +
                   switchOnModesAndParameters + switchOnExample("switch_on_quick"),
        .parameterClass = "SwitchOnQuickParametersPy",
    };
    // The adjacent literals join at compile time, and adding jobStartExample's result then yields
    // the std::string that initDoc holds.
    const JobRow<SwitchOffJob> switchOff{
        .name = "SwitchOffJob",
        .initDoc = "\n    Switch off job\n\n"
                   "    :param potentiostat: url or urn of the desired potentiostat\n\n" +
                   jobStartExample("switch_off", {R"("potentiostat": "MAIN:1:POT")"}, "switch-off-job-uuid-example"),
        .parameterClass = "SwitchOffParametersPy",
    };
    // No parameters: the example lists no members and the row names no parameterClass, so this job
    // gets no defineParameterClass call below.
    const JobRow<SwitchAllOffJob> switchAllOff{
        .name = "SwitchAllOffJob",
        .initDoc = "\n    Switch all potentiostats off job\n\n" +
                   jobStartExample("switch_all_off", {}, "switch-all-off-job-uuid-example"),
    };

    // Only the three rows that name a parameterClass are passed here; switchAllOff is not.
    defineParameterClass(control, switchOn);
    defineParameterClass(control, switchOnQuick);
    defineParameterClass(control, switchOff);
    // Each job is defined after every parameter class, so a job's parameterClass already exists
    // when the job is defined.
    defineJob(control, switchOn);
    defineJob(control, switchOnQuick);
    defineJob(control, switchOff);
    defineJob(control, switchAllOff);
}

// Adds only the constructor to the ReenumerateHardwareJob class handed in as jobClass; like
// SwitchAllOffJob, its row has no parameterClass.
void def_reenumerate_hardware_job_init(pybind11::handle jobClass)
{
    // The docstring points to SetHardwareSettingsJob by its Python path, so renaming that class
    // means changing this text too.
    const JobRow<ReenumerateHardwareJob> reenumerateHardware{
        .name = "ReenumerateHardwareJob",
        .initDoc = "\n    Reenumerate hardware job\n\n"
                   "    Reenumerates all connected hardware devices to detect newly connected or disconnected\n"
                   "    potentiostats, for example:\n\n"
                   "    - external potentiostats\n"
                   "    - KIRO extension cards\n\n"
                   "    After executing this job, the hardware has to be reconfigured again using the "
                   ":class:`ostrel_link.control.SetHardwareSettingsJob`.\n\n" +
                   jobStartExample("reenumerate_hardware", {}, "reenumerate-hardware-job-uuid-example"),
    };
    // reinterpret_borrow wraps the handle with no type check and takes a new reference for this
    // wrapper's lifetime, so jobClass must really be the ReenumerateHardwareJob class.
    auto reenumerateHardwareClass = py::reinterpret_borrow<JobClass<ReenumerateHardwareJob>>(jobClass);
    // Uses the row to attach the constructor and its docstring to the borrowed class.
    defineRecordInit(reenumerateHardwareClass, reenumerateHardware);
}
