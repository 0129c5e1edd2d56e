// The enumerations of the core as Python enum.Enum classes, and the classes of
// named constants. Each class is one entry below, in the module's order.

#include <cstdint>
#include <initializer_list>
#include <string>

#include "conversions.hpp"
#include "json_common/protocol/errorcodes.hpp"
#include "ostrel_link_json/link_ll_session.hpp"
#include "register.hpp"

namespace {

template <class E>
struct EnumMember {
    const char* name;
    E value;
    const char* doc = nullptr;
};

// A member named exactly as the enumerator, with an optional docstring.
#define ENUM_MEMBER(Enum, name, ...) EnumMember<Enum>{#name, Enum::name __VA_OPT__(, ) __VA_ARGS__}

// Declares an enum.Enum class whose members iterate in the order given and
// records it as the Python form of E for every conversion. Members stay in their
// class; none is put into the module.
template <class E>
void addEnum(py::module_& scope, const char* name, const char* doc, std::initializer_list<EnumMember<E>> members)
{
    py::native_enum<E> pythonEnum(scope, name, "enum.Enum", doc);
    for (const auto& member : members) {
        pythonEnum.value(member.name, member.value, member.doc);
    }
    pythonEnum.finalize();
}

// The error codes come from the core's own name table, so both always agree.
void addErrorCodeEnum(py::module_& scope)
{
    py::native_enum<ErrorCodeEnum> pythonEnum(scope, "ErrorCodeEnum", "enum.Enum",
                                              "\n    Enum which indicates error codes for various operations.\n");
    for (const auto& entry : errorCodeNameTable()) {
        pythonEnum.value(std::string(entry.name).c_str(), entry.value);
    }
    pythonEnum.finalize();
}

template <class T>
struct Constant {
    const char* name;
    T value;
    const char* doc = nullptr;
};

// A class of read-only class attributes, bound from an empty C++ type: it has no
// constructor, and assigning to an attribute is refused.
template <class Wrapper, class T>
void addConstantClass(py::module_& scope, const char* name, const char* doc,
                      std::initializer_list<Constant<T>> constants)
{
    py::class_<Wrapper> pythonClass(scope, name, doc);
    for (const auto& constant : constants) {
        pythonClass.def_property_readonly_static(
            constant.name, [value = constant.value](const py::object&) { return value; }, constant.doc);
    }
}

constexpr std::uint32_t flag(OstrelLinkConnectionFlags value)
{
    return static_cast<std::uint32_t>(value);
}

} // namespace

void init_enums(pybind11::module_& top)
{
    struct TrackNamesWrapper {};
    struct UnitNamesWrapper {};
    struct OstrelLinkConnectionFlagsWrapper {};

    addEnum<OstrelLinkConnectionStatusEnum>(top, "OstrelLinkConnectionStatusEnum",
                                            "\n    Indicates the connection status.\n",
                                            {
                                                ENUM_MEMBER(OstrelLinkConnectionStatusEnum, DISCONNECTED),
                                                ENUM_MEMBER(OstrelLinkConnectionStatusEnum, CONNECTED),
                                            });

    addErrorCodeEnum(top);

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
}
