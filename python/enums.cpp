// The enumerations of the core as Python enum.Enum classes, and the classes of
// named constants. Each class is one entry in init_enums, in the module's order.

#include <cstdint>
#include <initializer_list>

#include "conversions.hpp"
#include "enum_layer.hpp"
#include "json_common/configuration/device/workstationinfo.hpp"
#include "json_common/configuration/settings.hpp"
#include "json_common/job_parameters/calibrationtypes.hpp"
#include "json_common/job_parameters/driftcorrection.hpp"
#include "json_common/job_parameters/potentiostatcoupling.hpp"
#include "json_common/jobs/jobstatus.hpp"
#include "json_common/logging/logseverity.hpp"
#include "json_common/protocol/errorcodes.hpp"
#include "json_common/resources/resource.hpp"
#include "ostrel_link_json/events/eventtype.hpp"
#include "ostrel_link_json/link_ll_session.hpp"
#include "ostrel_link_json/queuestopmode.hpp"
#include "register.hpp"
#include "static_constant.hpp"

namespace {

// One named class attribute of a constant class: the Python name, the value of type T, and an
// optional docstring. The docstring stays null when an entry in the brace list gives only a name
// and a value, as most TrackNames and UnitNames entries do.
template <class T>
struct Constant {
    const char* name;
    T value;
    // Passed to defineStaticConstant as it stands, null included; only some
    // OstrelLinkConnectionFlags entries set it.
    const char* doc = nullptr;
};

// A class of read-only class attributes, bound from an empty C++ type: it has no
// constructor, and assigning to an attribute is refused.
template <class Wrapper, class T>
void addConstantClass(py::module_& scope, const char* name, const char* doc,
                      std::initializer_list<Constant<T>> constants)
{
    // Constructing the py::class_ registers the class under name in scope. Nothing but the
    // constants below is defined on it, so every attribute a script sees comes from the constants
    // list.
    py::class_<Wrapper> pythonClass(scope, name, doc);
    for (const auto& constant : constants) {
        // Entries become attributes in list order, each with its own docstring, so a list of 21
        // entries with distinct names yields 21 class attributes.
        defineStaticConstant(pythonClass, constant.name, constant.value, constant.doc);
    }
}

// Turns a scoped OstrelLinkConnectionFlags enumerator into its underlying number. All flags then
// fit one Constant<std::uint32_t> list and reach Python as plain ints.
constexpr std::uint32_t flag(OstrelLinkConnectionFlags value)
{
    return static_cast<std::uint32_t>(value);
}

} // namespace

// Each addEnum or addDescribedEnum call creates a Python enum class in top and stores its
// value-to-member map in conversions_detail::enumMembers. The map that callArgument uses for an
// enumeration therefore exists from its call here on. Classes appear in the module in call order.
void init_enums(pybind11::module_& top)
{
    // Function-local empty types give each constant class its own C++ type, which py::class_ needs
    // because one C++ type can be registered only once. No code outside init_enums can name them.
    struct TrackNamesWrapper {};
    struct UnitNamesWrapper {};
    struct OstrelLinkConnectionFlagsWrapper {};

    // Setting::Type is not described, so addEnum takes its members from this list, in this order,
    // each with a docstring.
    addEnum<Setting::Type>(top, "SettingType", "\n    Type enumeration for Setting values\n",
                           {
                               ENUM_MEMBER(Setting::Type, UNINITIALIZED, "uninitialized setting"),
                               ENUM_MEMBER(Setting::Type, BOOL, "boolean setting"),
                               ENUM_MEMBER(Setting::Type, INT, "integer setting"),
                               ENUM_MEMBER(Setting::Type, DOUBLE, "double precision floating point setting"),
                               ENUM_MEMBER(Setting::Type, STRING, "string setting"),
                           });
    // Without memberDocs, every enumerator of JobStatusEnum is added in declaration order with no
    // docstring. The check after the loop passes because documented and the list size are both 0.
    addDescribedEnum<JobStatusEnum>(top, "JobStatusEnum", "\n    Enum which indicates the status of the job.\n");
    // Only the two listed enumerators become Python members; ENUM_MEMBER without a third argument
    // leaves their docstrings null.
    addEnum<OstrelLinkConnectionStatusEnum>(top, "OstrelLinkConnectionStatusEnum",
                                            "\n    Indicates the connection status.\n",
                                            {
                                                ENUM_MEMBER(OstrelLinkConnectionStatusEnum, DISCONNECTED),
                                                ENUM_MEMBER(OstrelLinkConnectionStatusEnum, CONNECTED),
                                            });
    addDescribedEnum<JobStatusDetailEnum>(top, "JobStatusDetailEnum",
                                          "\n    An enum that explains the status in more detail.\n");
    // Each name is compared by strcmp against every enumerator name, so it must be spelled exactly
    // as declared. Here both names match and documented reaches 2, equal to the list size; a
    // misspelled name would leave it at 1 and make pybind11_fail stop the registration.
    addDescribedEnum<QueueStopModeEnum>(
        top, "QueueStopModeEnum",
        "\n    Enum with which you can select what should happen when the criteria is met.\n",
        {
            {"QUEUE_STOP_MODE_FLUSH", "flush all the following jobs"},
            {"QUEUE_STOP_MODE_CONTINUE", "continue with the following job"},
        });
    // Three entries are documented by name; any enumerator of PotentiostatCoupling not named here
    // still becomes a member, with a null docstring.
    addDescribedEnum<PotentiostatCoupling>(
        top, "PotentiostatCoupling", "\n    Enum with which you can select the feedback mode.\n",
        {
            {"POTENTIOSTATIC", "voltage feedback"},
            {"GALVANOSTATIC", "current feedback"},
            {"FRA_PROBE", "internal feedback, mode must be used in combination with an FRA probe"},
        });
    // Adjacent string literals join into one docstring per member, so FULL gets both sentences as
    // a single text.
    addDescribedEnum<DriftCorrection>(
        top, "DriftCorrection",
        "\n    Enum with which you can select how much of the drift correction an EIS measurement applies.\n",
        {
            {"FULL", "both estimators: spectral matched filter at exactly one recorded period, regression over the "
                     "period means above. The default."},
            {"DC_ONLY", "only the regression over the period means, so nothing at one recorded period. For a sample "
                        "driven into its nonlinearity, where the unexcited bins carry distortion rather than drift."},
            {"OFF", "no correction. The drift is still estimated and reported per path, nothing is subtracted from "
                    "the measured lines."},
        });
    // One member is documented; any other enumerators are added without a docstring.
    addDescribedEnum<CalibrationTypesEnum>(top, "CalibrationTypesEnum",
                                           "\n    Enum which indicates the type of the calibration.\n",
                                           {{"DC", "perform full DC calibration"}});
    addDescribedEnum<CalibrationDataTypeEnum>(top, "CalibrationDataTypeEnum",
                                              "\n    Enum which indicates the data type of the calibration data.\n");
    addDescribedEnum<ResourceTypeEnum>(top, "ResourceTypeEnum",
                                       "\n    Enum which indicates the type of the resource.\n");
    // The core's name table of error codes is built from the same described list.
    addDescribedEnum<ErrorCodeEnum>(top, "ErrorCodeEnum",
                                    "\n    Enum which indicates error codes for various operations.\n");

    // Values are the track names as they appear in datasets, bound as const char* so scripts read
    // them as str class attributes. For example, TrackNames.IMPEDANCE_ABSOLUTE gives
    // "|impedance|".
    addConstantClass<TrackNamesWrapper, const char*>(
        top, "TrackNames", "\n    Constants for track names used in datasets.\n",
        {
            {"TIME", "time"},
            {"VOLTAGE", "voltage"},
            {"CURRENT", "current"},
            {"FREQUENCY", "frequency"},
            {"PERIODS", "periods"},
            {"IMPEDANCE_ABSOLUTE", "|impedance|"},
            {"PHASE", "phase"},
            {"IMPEDANCE_ERROR", "impedance error"},
            {"PHASE_ERROR", "phase error"},
            {"IMPEDANCE_DRIFT", "impedance drift"},
            {"PHASE_DRIFT", "phase drift"},
            {"DC", "dc"},
            {"AMPLITUDE", "amplitude"},
            {"GAIN", "gain"},
            {"FILTER", "filter"},
            {"THD", "thd"},
            {"DRIFT", "drift"},
            {"SHUNT", "shunt"},
            {"BANDWITH", "bandwith"},
            {"WAVE_ID", "wave_id"},
            {"WAVE_SIZE", "wave_size"},
        });

    // Keys mostly mirror TrackNames, but PHASE_RAD and FILTER_HZ occur only here, while PHASE, DC
    // and AMPLITUDE occur only there. Looking up a track's key in UnitNames therefore does not
    // find a unit for every track.
    addConstantClass<UnitNamesWrapper, const char*>(
        top, "UnitNames", "\n    Constants for unit names used in datasets.\n",
        {
            {"TIME", "s"},
            {"VOLTAGE", "V"},
            {"CURRENT", "A"},
            {"FREQUENCY", "Hz"},
            {"PERIODS", ""},
            {"IMPEDANCE_ABSOLUTE", "\xE2\x84\xA6"}, // the ohm sign, U+2126
            {"PHASE_RAD", "rad"},
            {"IMPEDANCE_ERROR", ""},
            {"PHASE_ERROR", ""},
            {"IMPEDANCE_DRIFT", ""},
            {"PHASE_DRIFT", ""},
            {"GAIN", ""},
            {"FILTER", ""},
            {"FILTER_HZ", "Hz"},
            {"THD", "%"},
            {"DRIFT", "1/period"},
            {"SHUNT", ""},
            {"BANDWITH", ""},
            {"WAVE_ID", ""},
            {"WAVE_SIZE", ""},
        });

    // Flags become plain uint32 ints instead of members of an enum class, so scripts combine them
    // with the | operator like any int, e.g. USE_SSL | SKIP_SSL_HOSTNAME_MATCHING.
    addConstantClass<OstrelLinkConnectionFlagsWrapper, std::uint32_t>(
        top, "OstrelLinkConnectionFlags", "\n    Flags for the OstrelLink connection.\n",
        {
            {"NONE", flag(OstrelLinkConnectionFlags::NONE)},
            {"USE_SSL", flag(OstrelLinkConnectionFlags::USE_SSL)},
            {"SKIP_SSL_CERT_VALIDATION", flag(OstrelLinkConnectionFlags::SKIP_SSL_CERT_VALIDATION),
             "Skip any TLS certificate check"},
            {"SKIP_SSL_HOSTNAME_MATCHING", flag(OstrelLinkConnectionFlags::SKIP_SSL_HOSTNAME_MATCHING),
             "Skip only TLS certificate hostname check"},
            {"SSL_DO_NOT_USE_SYSTEM_CAS", flag(OstrelLinkConnectionFlags::SSL_DO_NOT_USE_SYSTEM_CAS),
             "Do not trust CAs supplyed by the OS"},
            {"IGNORE_PROTOCOL_MISMATCH", flag(OstrelLinkConnectionFlags::IGNORE_PROTOCOL_MISMATCH)},
            {"SSL_VERIFY_CUSTOM_HOSTNAME", flag(OstrelLinkConnectionFlags::SSL_VERIFY_CUSTOM_HOSTNAME),
             "Validate the server certificate against TlsConfiguration.certificate_hostname\n"
             "instead of the host used to connect: for connecting by IP address or another\n"
             "DNS name while the certificate is issued to a different name (e.g. an mDNS name).\n"
             "When this flag is set and certificate_hostname is empty, the connection host is used.\n"
             "SKIP_SSL_HOSTNAME_MATCHING takes precedence: with both flags set the host-name check\n"
             "is skipped entirely and certificate_hostname serves only as the SNI name."},
        });

    // The two-paragraph docstring is made of joined literals; members come from the described
    // enumerators, without docstrings.
    addDescribedEnum<WorkstationModeEnum>(top, "WorkstationModeEnum",
                                          "\n    Enum indicating the operating mode of the VQ3\n\n"
                                          "    Indicates whether the device can be used normally or whether it is in "
                                          "recovery mode for resetting settings.\n");
    addDescribedEnum<LogSeverityEnum>(top, "LogSeverityEnum",
                                      "\n    Enum indicating the severity of a log message.\n");
    // EventTypeEnum is the type that get_type in event_handler.cpp returns, so that result reaches
    // Python as a member of the class registered here.
    addDescribedEnum<EventTypeEnum>(
        top, "EventTypeEnum",
        "\n    Enum which indicates the type of an event sent by the VQ3.\n\n"
        "    The value is returned by :meth:`ostrel_link.OstrelLinkEventHandler.get_type`, which tells for which\n"
        "    event a handler made by one of the event handler factories was registered.\n");
}
