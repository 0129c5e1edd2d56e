// SetHardwareSettingsJob: sends the sampling configuration, taken from another
// job's parameters, from the three lists (output potentiostats as records or
// as locators) or from a UserHardwareSettings. The lists of its parameters are
// read as views of the job's own records.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "control_job_pattern.hpp"
#include "json_common/configuration/hardwaresettingshelper.hpp"
#include "ostrel_link_json/jobs/control/jobs/hardwarejobs.hpp"
#include "record_views.hpp"
#include "register.hpp"

using namespace ControlJobBinding;

namespace {

using Job = SetHardwareSettingsJob;
using Parameters = Job::SerializableParameterStruct;

// Opening line shared by all three constructor docstrings.
const char* const firstLine = "\n    Set hardware settings for sampling job.\n\n";
// Advice added to the parameters and list docstrings only; the UserHardwareSettings docstring
// leaves it out.
const char* const fewChannels = "    Only the necessary channels should be measured, not simply all of them.\n"
                                "    As the sampling rate decreases slightly with each channel, less averaging can be "
                                "performed.\n\n";

// Docstring for the constructor taking a SetHardwareSettingsParametersPy. Its start example shows
// one output potentiostat with both polynomials, a voltage channel and a current channel of it,
// and one impedance named Main cell that divides the voltage channel by the current channel.
std::string fromParametersDoc()
{
    return std::string(firstLine) + fewChannels +
           "    This class should be used in combination with the :class:`ostrel_link.HardwareSettingsHelper` "
           "class.\n\n"
           "    :param settings: object with the settings\n\n" +
           jobStartExample("set_hardware_settings",
                           {R"("output_potentiostats": [
                  {
                    "uri": "MAIN:1:POT",
                    "potentiostatic_polynomial": [0E0, 1E0],
                    "galvanostatic_polynomial": [0E0, 1E0]
                  }
                ])",
                            R"("channels": [
                  {
                    "uri": "MAIN:1:POT:U~KIR:1:KIR_U",
                    "dimension": "voltage",
                    "unit": "V",
                    "polynomial": [0E0, 1E0]
                  },
                  {
                    "uri": "MAIN:1:POT:I~KIR:1:KIR_I",
                    "dimension": "current",
                    "unit": "A",
                    "polynomial": [0E0, 1E0]
                  }
                ])",
                            R"("impedance_configurations": [
                  {
                    "numerator": "MAIN:1:POT:U~KIR:1:KIR_U",
                    "denominator": "MAIN:1:POT:I~KIR:1:KIR_I",
                    "impedance_name": "Main cell"
                  }
                ])"},
                           "set-hardware-settings-job-uuid-example");
}

// Shared by both list constructors, so potentiostats given as records and potentiostats given as
// locator strings get the same text.
std::string fromListsDoc()
{
    return std::string(firstLine) + fewChannels +
           "    :param channels:\n\n"
           "        * channels to be measured during the measurement\n"
           "        * sequential and parallel channels together these are automatically split\n\n"
           "    :param impedance_configurations:\n\n"
           "        * parallel sampled channels\n"
           "        * as a list of lists from which impedances are calculated\n"
           "        * in the sub list, the first element (index 0) divided by the second element (index 1) is used "
           "for the impedance calculation\n"
           "        * each configuration may carry an optional ``impedance_name``; left empty, the device names the "
           "impedance \"numerator/denominator\" instead\n\n"
           "    :param output_potentiostats: potentiostat on which the measurement is to be output\n";
}

// Docstring for the constructor taking a UserHardwareSettings, without the channel advice.
std::string fromConfigurationDoc()
{
    return std::string(firstLine) +
           "    The :class:`ostrel_link.HardwareSettingsHelper` class returns a "
           ":class:`ostrel_link.UserHardwareSettings` object, which can be passed to this class.\n\n"
           "    :param config: object with the settings\n";
}

// Both list constructors end here, and this builds the job from one record holding the three
// lists.
std::unique_ptr<Job> jobOf(std::vector<Channel> channels, std::vector<ImpedanceConfiguration> impedances,
                           std::vector<PotentiostatConfiguration> outputs)
{
    // The record starts default-constructed, so its members other than the three lists keep their
    // defaults.
    SetHardwareSettingsParameters parameters;
    parameters.channels = std::move(channels);
    parameters.impedance_configurations = std::move(impedances);
    parameters.output_potentiostats = std::move(outputs);
    return std::make_unique<Job>(parameters);
}

// Every list of the record replaced by a copy of the other's (the copy is taken
// before the list is replaced, so source may be target).
void assignLists(SetHardwareSettingsParameters& target, const SetHardwareSettingsParameters& source)
{
    // Only the three lists are touched, and any other member of target keeps its value.
    RecordViews::replace(target.channels, source.channels);
    RecordViews::replace(target.impedance_configurations, source.impedance_configurations);
    RecordViews::replace(target.output_potentiostats, source.output_potentiostats);
}

} // namespace

// Defines the parameter class first, then the job's four constructors and its parameters property.
void init_set_hardware_settings_job_wrap(pybind11::module_& control)
{
    // Each list property is bound through RecordViews on the job's serializable struct and
    // addresses a member of the plain SetHardwareSettingsParameters record.
    py::class_<Parameters> parameters(control, "SetHardwareSettingsParametersPy");
    RecordViews::defineListProperty<&SetHardwareSettingsParameters::channels>(parameters, "channels");
    RecordViews::defineListProperty<&SetHardwareSettingsParameters::impedance_configurations>(
        parameters, "impedance_configurations");
    RecordViews::defineListProperty<&SetHardwareSettingsParameters::output_potentiostats>(parameters,
                                                                                        "output_potentiostats");

    // The parameters property returns the job's own struct with reference_internal, so the
    // returned object keeps the job alive. Its setter copies in only the three lists through
    // assignLists.
    JobClass<Job> job(control, "SetHardwareSettingsJob");
    // pybind11 tries these constructors in the order registered: a parameters object, record
    // lists, lists with potentiostat locators, then a UserHardwareSettings.
    job.def(py::init([](const Parameters& settings) {
                // The parameters object is handed over as its SetHardwareSettingsParameters
                // record.
                return std::make_unique<Job>(static_cast<const SetHardwareSettingsParameters&>(settings));
            }),
            py::arg("settings"), fromParametersDoc().c_str())
        .def(py::init(&jobOf), py::arg("channels"), py::arg("impedance_configurations"),
             py::arg("output_potentiostats"), fromListsDoc().c_str())
        .def(py::init([](std::vector<Channel> channels, std::vector<ImpedanceConfiguration> impedances,
                         const std::vector<std::string>& potentiostats) {
                 // Each locator becomes an output potentiostat with only its uri set. For example,
                 // ["MAIN:1:POT"] gives one configuration whose other two members are empty-brace
                 // initialised.
                 std::vector<PotentiostatConfiguration> outputs;
                 // One slot per locator, so the loop does not reallocate.
                 outputs.reserve(potentiostats.size());
                 for (const std::string& uri : potentiostats) {
                     outputs.push_back({uri, {}, {}});
                 }
                 // From here on, this follows the same path as the record-list constructor.
                 return jobOf(std::move(channels), std::move(impedances), std::move(outputs));
             }),
             py::arg("channels"), py::arg("impedance_configurations"), py::arg("output_potentiostats"),
             fromListsDoc().c_str())
        .def(py::init([](const UserHardwareSettings& config) {
                 // Same as the parameters constructor, with the configuration taken as a
                 // SetHardwareSettingsParameters.
                 return std::make_unique<Job>(static_cast<const SetHardwareSettingsParameters&>(config));
             }),
             py::arg("config"), fromConfigurationDoc().c_str())
        .def_property(
            "parameters", [](Job& self) -> Parameters& { return self.parameter; },
            [](Job& self, const Parameters& other) { assignLists(self.parameter, other); },
            py::return_value_policy::reference_internal,
            "object with the parameters that were passed to the constructor of type "
            ":class:`ostrel_link.control.SetHardwareSettingsParametersPy`");
}
