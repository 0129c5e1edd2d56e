// The records that the connection returns and takes: the workstation's identity
// and status, its connection list, resource handles and the TLS records.

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "conversions.hpp"
#include "json_common/protocol/utf8text.hpp"
#include "json_common/configuration/device/workstationinfo.hpp"
#include "json_common/resources/resource.hpp"
#include "ostrel_link_json/tls_types.hpp"
#include "ostrel_link_json/workstationstatus.hpp"
#include "register.hpp"

namespace {

// Turns a certificate's stored int64 into a time point of 100-nanosecond ticks since 1970-01-01
// UTC, so that it reaches Python through the microsecond caster of conversions.hpp as a naive
// local datetime; for example 10'000'000 ticks is one second after the epoch, and a 9999-12-31 end
// of validity stays in range.
SystemTimePoint certificateTime(std::int64_t ticks)
{
    return SystemTimePoint(SystemClockTicks(ticks));
}

// A setting given as bytes is kept as given (a CA file's path is its bytes) and
// reads back as text, each byte that starts no UTF-8 sequence as U+FFFD.
template <auto member>
std::string textOf(const TlsConfiguration& configuration)
{
    return validUtf8Text(configuration.*member);
}

// The list form of textOf: one text per entry, in the member's order, so an empty list reads back
// as an empty list; the reserve sizes the result once from the member's count.
template <auto member>
std::vector<std::string> textsOf(const TlsConfiguration& configuration)
{
    std::vector<std::string> texts;
    texts.reserve((configuration.*member).size());
    // Each entry is converted on its own, so a byte that starts no UTF-8 sequence changes only the
    // entry that holds it.
    for (const auto& text : configuration.*member) {
        texts.push_back(validUtf8Text(text));
    }
    return texts;
}

// The setter shared by all four TlsConfiguration properties: the parameter has the member's own
// type without const or reference, so the value arrives already converted (a list through the
// vector caster of conversions.hpp, which refuses str, sets and iterators) and is moved in whole,
// replacing the old value rather than adding to it.
template <auto member>
void setMember(TlsConfiguration& configuration, std::remove_cvref_t<decltype(configuration.*member)> value)
{
    configuration.*member = std::move(value);
}

} // namespace

// Registers the connection's records in `top`; WorkstationInfo, WorkstationStatus,
// WebsocketConnectionInfo, TlsCertificateInfo and TlsVerificationResult define no __init__ and
// only read-only fields, so their instances come only from the library's calls and cannot be
// changed from Python.
void init_connection_records_wrap(pybind11::module_& top)
{
    py::class_<WorkstationInfo>(top, "WorkstationInfo")
        .def_readonly("protocol_version", &WorkstationInfo::protocol_version)
        .def_readonly("serial_number", &WorkstationInfo::serial_number)
        .def_readonly("model_name", &WorkstationInfo::model_name)
        .def_readonly("firmware_version", &WorkstationInfo::firmware_version)
        .def_readonly("firmware_build_id", &WorkstationInfo::firmware_build_id)
        .def_readonly("cpu_card_uuid", &WorkstationInfo::cpu_card_uuid)
        .def_readonly("system_mac", &WorkstationInfo::system_mac)
        .def_readonly("system_name", &WorkstationInfo::system_name)
        .def_readonly("mode", &WorkstationInfo::mode);

    py::class_<WorkstationStatus>(top, "WorkstationStatus")
        .def_readonly("uptime", &WorkstationStatus::uptime)
        .def_readonly("busy", &WorkstationStatus::busy)
        .def_readonly("last_dc_calibration", &WorkstationStatus::last_dc_calibration);

    py::class_<WebsocketConnectionInfo>(top, "WebsocketConnectionInfo")
        .def_readonly("connection_id", &WebsocketConnectionInfo::connection_id)
        .def_readonly("connected_since", &WebsocketConnectionInfo::connected_since)
        .def_readonly("remote_addr", &WebsocketConnectionInfo::remote_addr)
        .def_readonly("remote_port", &WebsocketConnectionInfo::remote_port)
        .def_readonly("target", &WebsocketConnectionInfo::target)
        .def_readonly("user_agent", &WebsocketConnectionInfo::user_agent)
        .def_readonly("using_tls", &WebsocketConnectionInfo::using_tls);

    // Resource is the one record here with a default constructor and a static factory; get_id and
    // get_name pass through validUtf8Text, so stored bytes that are not UTF-8 read back with
    // U+FFFD instead of failing to decode. DATA_CHUNK_SIZE_LIMIT is a static read-only property
    // whose getter ignores the class object it is given.
    py::class_<Resource>(top, "Resource")
        .def(py::init<>())
        .def_static("from_id", &Resource::fromId, py::arg("type"), py::arg("resource_id"))
        .def("is_valid", &Resource::isValid)
        // An id given as bytes is sent as given and reads back as text.
        .def("get_id", [](const Resource& resource) { return validUtf8Text(resource.getId()); })
        .def("get_type", &Resource::getType)
        .def("get_name", [](const Resource& resource) { return validUtf8Text(resource.getName()); })
        .def("get_creation_date", &Resource::getCreationDate)
        .def("get_last_updated_date", &Resource::getLastUpdatedDate)
        .def("get_size", &Resource::getSize)
        .def_property_readonly_static("DATA_CHUNK_SIZE_LIMIT",
                                      [](const py::object&) { return Resource::DATA_CHUNK_SIZE_LIMIT; });

    // valid_from and valid_until are stored as tick counts and go through certificateTime on each
    // read; the other fields are returned as they are stored.
    py::class_<TlsCertificateInfo>(top, "TlsCertificateInfo")
        .def_readonly("subject_dn", &TlsCertificateInfo::subject_dn)
        .def_readonly("issuer_dn", &TlsCertificateInfo::issuer_dn)
        .def_readonly("common_name", &TlsCertificateInfo::common_name)
        .def_property_readonly("valid_from",
                               [](const TlsCertificateInfo& info) { return certificateTime(info.valid_from); })
        .def_property_readonly("valid_until",
                               [](const TlsCertificateInfo& info) { return certificateTime(info.valid_until); })
        .def_readonly("is_expired", &TlsCertificateInfo::is_expired)
        .def_readonly("serial_number", &TlsCertificateInfo::serial_number)
        .def_readonly("sha256_fingerprint", &TlsCertificateInfo::sha256_fingerprint)
        .def_readonly("public_key_type", &TlsCertificateInfo::public_key_type)
        .def_readonly("public_key_bits", &TlsCertificateInfo::public_key_bits)
        .def_readonly("sans", &TlsCertificateInfo::sans)
        .def_readonly("pem_string", &TlsCertificateInfo::pem_string);

    // The certificates of chain refer into the result and keep it alive.
    py::class_<TlsVerificationResult>(top, "TlsVerificationResult")
        .def_readonly("trusted_by_system", &TlsVerificationResult::trusted_by_system)
        .def_readonly("error_depth", &TlsVerificationResult::error_depth)
        .def_readonly("openssl_error_code", &TlsVerificationResult::openssl_error_code)
        .def_readonly("error_message", &TlsVerificationResult::error_message)
        .def_readonly("chain", &TlsVerificationResult::chain);

    // Every argument defaults to empty, so TlsConfiguration() with no arguments is valid; each
    // property reads through textOf or textsOf and writes through setMember, so an assignment
    // replaces the whole member.
    py::class_<TlsConfiguration>(top, "TlsConfiguration")
        .def(py::init<std::vector<std::string>, std::vector<std::string>, std::vector<std::string>, std::string>(),
             py::arg("trusted_ca_files") = std::vector<std::string>(),
             py::arg("trusted_ca_certificates") = std::vector<std::string>(),
             py::arg("trusted_cert_fingerprints") = std::vector<std::string>(),
             py::arg("certificate_hostname") = std::string(),
             "\n    Bundles all TLS trust and validation parameters for a connection.\n\n"
             "    Pass an instance to :meth:`ostrel_link.OstrelLink.ssl_set_tls_configuration` before connecting\n"
             "    with the :attr:`ostrel_link.OstrelLinkConnectionFlags.USE_SSL` flag.\n\n"
             "    :param trusted_ca_files: Paths to trusted CA certificates in PEM format, loaded from disk.\n"
             "    :param trusted_ca_certificates: Trusted CA certificates supplied directly in memory as PEM-encoded "
             "strings. Each entry may contain a bundle of multiple concatenated PEM certificates.\n"
             "    :param trusted_cert_fingerprints: SHA-256 fingerprint allow-list (uppercase hex pairs separated by "
             "colons, e.g. \"AB:CD:EF..\"). A leaf certificate whose fingerprint matches is trusted "
             "unconditionally, overriding chain and hostname validation.\n"
             "    :param certificate_hostname: Hostname the server certificate is validated against, overriding the "
             "host used to connect. Only takes effect when the "
             ":attr:`ostrel_link.OstrelLinkConnectionFlags.SSL_VERIFY_CUSTOM_HOSTNAME` flag is set.\n")
        .def_property("trusted_ca_files", textsOf<&TlsConfiguration::trusted_ca_files>,
                      setMember<&TlsConfiguration::trusted_ca_files>)
        .def_property("trusted_ca_certificates", textsOf<&TlsConfiguration::trusted_ca_certificates>,
                      setMember<&TlsConfiguration::trusted_ca_certificates>)
        .def_property("trusted_cert_fingerprints", textsOf<&TlsConfiguration::trusted_cert_fingerprints>,
                      setMember<&TlsConfiguration::trusted_cert_fingerprints>)
        .def_property("certificate_hostname", textOf<&TlsConfiguration::certificate_hostname>,
                      setMember<&TlsConfiguration::certificate_hostname>);
}
