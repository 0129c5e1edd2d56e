/*
 * Tests the transport's TLS layer against a workstation simulator that presents named certificates
 * and records what it sees. The Tls fixture turns a Trust description into a TlsConfiguration and
 * tells the simulator which leaf to present. It then connects a fresh RecordingTransport and reads
 * back the verification result the SSL layer kept. Case tables check which chains are accepted,
 * with what depth, OpenSSL code and chain, and which server name the simulator saw. They also
 * check the diagnostic lines written to stderr and which certificate host names are refused before
 * any connection. The remaining tests cover traffic and closing over TLS, a peer that stops
 * reading, a handshake time-out and the default trust store.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

#include <boost/json.hpp>
#include <openssl/x509_vfy.h>

#include "json_common/protocol/base64.hpp"
#include "json_common/protocol/utf8text.hpp"
#include "recording_transport.hpp"
#include "support/named_case.hpp"
#include "support/scripted_peer.hpp"
#include "support/silent_listener.hpp"
#include "support/workstation_simulator.hpp"

namespace json = boost::json;

namespace {

// Table cases print by their names (support/named_case.hpp).
using ::PrintTo;

// Copies a JSON string; as_string throws when the value is not a string, so a missing or mistyped
// simulator field fails the test rather than comparing as empty.
std::string text(const json::value& value)
{
    return std::string(value.as_string());
}

// Takes its argument by value so the caller keeps the original, and casts each char to unsigned
// char because std::tolower is undefined for negative values; "AB:cd" becomes "ab:cd".
std::string lowerCase(std::string value)
{
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
    return value;
}

// TLS with the system CAs switched off, so only what a case trusts can pass a chain; SystemTrust
// shows that dropping the second flag lets the default store decide.
const int tlsOnly = flagBits({Flags::USE_SSL, Flags::SSL_DO_NOT_USE_SYSTEM_CAS});

// UpperCase pins the fingerprint exactly as the simulator reports it; LowerCase pins the same text
// lowered, which the PinInLowerCaseDoesNotMatch case expects to be rejected.
enum class Pin { None, UpperCase, LowerCase };

// What a case trusts; paths and texts come from the simulator's certificates.
struct Trust {
    // A key into the simulator's pki object whose value is a file path; null adds no file.
    const char* caFile = nullptr;
    // Appended to the CA file's path.
    std::string caFileTail{};
    // Adds the pki's bundle_pem text as an in-memory CA list rather than a file.
    bool bundle = false;
    // Lists a path named missing.pem in the pki directory ahead of any real file, so loading must
    // carry on past a file that fails.
    bool missingFileFirst = false;
    Pin pin = Pin::None;
    // Copied into certificate_hostname; it only takes effect together with
    // SSL_VERIFY_CUSTOM_HOSTNAME, as CustomHostnameIgnoredWithoutTheFlag expects.
    std::string certificateHostname{};
};

// The verification failure a case expects in the result: the chain depth it is reported at (0 is
// the leaf) and the OpenSSL X509_V_ERR code.
struct Failure {
    int depth;
    int code;
};

// One connection: the leaf the simulator presents, the host the transport dials, its flags and
// trust, and the outcome; an empty failure means verification must succeed and be marked
// trusted_by_system.
struct TlsCase {
    const char* name;
    const char* leaf;
    const char* hostname;
    int flags;
    Trust trust;
    ServiceStatus expected;
    std::optional<Failure> failure;
};

class Tls : public testing::Test {
protected:
    // Fills the lists in a fixed order (missing file, CA file, bundle, pins) and sets
    // certificate_hostname every time, empty unless the case gives one.
    TlsConfiguration configurationFor(const Trust& trust, const char* leaf) const
    {
        TlsConfiguration configuration;
        if (trust.missingFileFirst) {
            configuration.trusted_ca_files.push_back(text(pki().at("directory")) + "/missing.pem");
        }
        if (trust.caFile) {
            configuration.trusted_ca_files.push_back(text(pki().at(trust.caFile)) + trust.caFileTail);
        }
        if (trust.bundle) {
            configuration.trusted_ca_certificates.push_back(text(pki().at("bundle_pem")));
        }
        // The decoy entry is 95 zeros, the length expectDescribes requires of a real fingerprint,
        // so it is well formed but matches no certificate.
        if (trust.pin != Pin::None) {
            const auto fingerprint = text(certificate(leaf).at("sha256_fingerprint"));
            // The matching entry comes second, so the whole list is searched.
            configuration.trusted_cert_fingerprints = {
                std::string(95, '0'), trust.pin == Pin::UpperCase ? fingerprint : lowerCase(fingerprint)};
        }
        configuration.certificate_hostname = trust.certificateHostname;
        return configuration;
    }

    const json::object& pki() const { return simulator.pki(); }
    // at() throws for a name the simulator does not describe, which fails the test.
    const json::object& certificate(std::string_view name) const
    {
        return pki().at("certificates").at(name).as_object();
    }

    // Connects once with `leaf` presented; returns the outcome and keeps the transport.
    ServiceStatus connect(const char* leaf, const char* hostname, int flags, const TlsConfiguration& configuration,
                          const LinkLlSessionTimings& timings = shortTimings())
    {
        // The simulator must switch certificate before the handshake starts; emplace then replaces
        // any earlier transport, so a test may connect several times and result() reads the
        // latest.
        simulator.call("use_certificate", {{"name", leaf}});
        transport.emplace(TransportParameters{
            .hostname = hostname, .port = simulator.portText(), .flags = flags, .timings = timings});
        (*transport)->getSslImpl()->setTlsConfiguration(configuration);
        // RecordingTransport's own connect; (*transport)-> above reaches what its operator->
        // yields, where the TLS configuration must be set before connecting.
        return transport->connect();
    }

    // Valid only after connect has filled transport; dereferencing an empty optional is undefined.
    const TlsVerificationResult& result() const { return (*transport)->getSslImpl()->getLastVerificationResult(); }

    // Reads the simulator's list of server names from handshakes; an empty list or a null last
    // entry means the latest handshake carried no server-name indication.
    std::optional<std::string> lastServerName()
    {
        const auto names = simulator.call("server_names").at("server_names").as_array();
        if (names.empty() || names.back().is_null()) {
            return std::nullopt;
        }
        return text(names.back());
    }

    // TLS is on in the simulator; gtest builds a new fixture, and so a new simulator, for each
    // test.
    WorkstationSimulator simulator{{.tls = true}};
    std::optional<RecordingTransport> transport;
};

class TlsTrust : public Tls, public testing::WithParamInterface<TlsCase> {};

TEST_P(TlsTrust, DecidesAndRecordsTheVerification)
{
    const auto& c = GetParam();
    EXPECT_EQ(connect(c.leaf, c.hostname, c.flags, configurationFor(c.trust, c.leaf)), c.expected);
    // A failing case must not be marked trusted_by_system and must record the expected depth, code
    // and a non-empty message; success records depth 0, code 0 and no message.
    if (c.failure) {
        EXPECT_FALSE(result().trusted_by_system);
        EXPECT_EQ(result().error_depth, c.failure->depth);
        EXPECT_EQ(result().openssl_error_code, c.failure->code);
        EXPECT_FALSE(result().error_message.empty());
    } else {
        EXPECT_TRUE(result().trusted_by_system);
        EXPECT_EQ(result().error_depth, 0);
        EXPECT_EQ(result().openssl_error_code, 0);
        EXPECT_EQ(result().error_message, "");
    }
    // Skipping validation records no chain; a setup failure stops before any certificate arrives,
    // so its chain is not checked.
    if (c.flags & static_cast<int>(Flags::SKIP_SSL_CERT_VALIDATION)) {
        EXPECT_TRUE(result().chain.empty());
    } else if (c.expected != ServiceStatus::SERVICE_TLS_SETUP_FAILED) {
        ASSERT_FALSE(result().chain.empty());
        // The chain is stored leaf first.
        EXPECT_EQ(result().chain.front().sha256_fingerprint, text(certificate(c.leaf).at("sha256_fingerprint")));
    }
}

const auto ok = ServiceStatus::SERVICE_RUNNING;
const auto rejected = ServiceStatus::SERVICE_TLS_HANDSHAKE_FAILED;
// The simulator's chain is leaf then CA, as ResultDescribesEveryCertificateOfTheChain shows, so an
// untrusted root is reported at depth 1.
const Failure untrustedRoot{1, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN};

// Among these, UntrustedWinsOverWrongHost records the root failure, not the name, when both apply.
// A matching pin accepts a chain that fails trust, host or name constraints, and SkipValidation
// accepts even an expired leaf.
INSTANTIATE_TEST_SUITE_P(
    Chains, TlsTrust,
    testing::Values(
        TlsCase{"CaFileByAddress", "localhost", "127.0.0.1", tlsOnly, {.caFile = "ca"}, ok, {}},
        TlsCase{"CaFileByName", "localhost", "localhost", tlsOnly, {.caFile = "ca"}, ok, {}},
        TlsCase{"CaLastInAPemBundle", "localhost", "127.0.0.1", tlsOnly, {.bundle = true}, ok, {}},
        TlsCase{"MissingCaFileThenAValidOne", "localhost", "127.0.0.1", tlsOnly,
                {.caFile = "ca", .missingFileFirst = true}, ok, {}},
        TlsCase{"WrongHost", "wronghost", "127.0.0.1", tlsOnly, {.caFile = "ca"}, rejected,
                Failure{0, X509_V_ERR_APPLICATION_VERIFICATION}},
        TlsCase{"Untrusted", "localhost", "127.0.0.1", tlsOnly, {}, rejected, untrustedRoot},
        TlsCase{"UntrustedWinsOverWrongHost", "wronghost", "127.0.0.1", tlsOnly, {}, rejected, untrustedRoot},
        TlsCase{"Expired", "expired", "127.0.0.1", tlsOnly, {.caFile = "ca"}, rejected,
                Failure{0, X509_V_ERR_CERT_HAS_EXPIRED}},
        TlsCase{"PinnedOnUntrustedChain", "localhost", "127.0.0.1", tlsOnly, {.pin = Pin::UpperCase}, ok, {}},
        TlsCase{"PinInLowerCaseDoesNotMatch", "localhost", "127.0.0.1", tlsOnly, {.pin = Pin::LowerCase}, rejected,
                untrustedRoot},
        TlsCase{"PinnedOverridesWrongHost", "wronghost", "127.0.0.1", tlsOnly, {.pin = Pin::UpperCase}, ok, {}},
        TlsCase{"SkipHostnameMatching", "wronghost", "127.0.0.1",
                tlsOnly | flagBits({Flags::SKIP_SSL_HOSTNAME_MATCHING}), {.caFile = "ca"}, ok, {}},
        TlsCase{"CustomHostname", "wronghost", "127.0.0.1", tlsOnly | flagBits({Flags::SSL_VERIFY_CUSTOM_HOSTNAME}),
                {.caFile = "ca", .certificateHostname = "wrong.example"}, ok, {}},
        TlsCase{"CustomHostnameIgnoredWithoutTheFlag", "wronghost", "127.0.0.1", tlsOnly,
                {.caFile = "ca", .certificateHostname = "wrong.example"}, rejected,
                Failure{0, X509_V_ERR_APPLICATION_VERIFICATION}},
        TlsCase{"SkipValidationAcceptsAnything", "expired", "127.0.0.1",
                tlsOnly | flagBits({Flags::SKIP_SSL_CERT_VALIDATION}), {.pin = Pin::UpperCase}, ok, {}},
        // OpenSSL checks name constraints after it has passed the server
        // certificate; the violation above it must still fail the handshake.
        TlsCase{"NameConstraintViolatedAboveTheLeaf", "constrained", "127.0.0.1", tlsOnly,
                {.caFile = "constrained_ca"}, rejected, Failure{1, X509_V_ERR_PERMITTED_VIOLATION}},
        TlsCase{"PinnedOverridesALateFailure", "constrained", "127.0.0.1", tlsOnly,
                {.caFile = "constrained_ca", .pin = Pin::UpperCase}, ok, {}},
        TlsCase{"ServerNameTooLongForTheIndication", "localhost", "127.0.0.1",
                tlsOnly | flagBits({Flags::SSL_VERIFY_CUSTOM_HOSTNAME}),
                {.caFile = "ca", .certificateHostname = std::string(300, 'a')},
                ServiceStatus::SERVICE_TLS_SETUP_FAILED, {}},
        // OpenSSL would take either text only up to its NUL.
        TlsCase{"CaFilePathHoldingNulIsNotLoaded", "localhost", "127.0.0.1", tlsOnly,
                {.caFile = "ca", .caFileTail = std::string("\0.pem", 5)}, rejected, untrustedRoot},
        TlsCase{"CustomHostnameHoldingNul", "wronghost", "127.0.0.1",
                tlsOnly | flagBits({Flags::SSL_VERIFY_CUSTOM_HOSTNAME}),
                {.caFile = "ca", .certificateHostname = std::string("wrong.example\0.evil", 19)},
                ServiceStatus::SERVICE_TLS_SETUP_FAILED, {}}),
    CaseName());

// The message names the host that was checked, the one the transport dialled, not a name from the
// leaf.
TEST_F(Tls, WrongHostNamesTheCheckedName)
{
    EXPECT_EQ(connect("wronghost", "localhost", tlsOnly, configurationFor({.caFile = "ca"}, "wronghost")), rejected);
    EXPECT_EQ(result().error_message, "Hostname mismatch (Certificate does not match 'localhost')");
}

// Compares every field the result keeps for one certificate with the simulator's JSON description;
// the validity bounds are compared as 64-bit numbers.
void expectDescribes(const TlsCertificateInfo& info, const json::object& expected)
{
    EXPECT_EQ(info.subject_dn, text(expected.at("subject_dn")));
    EXPECT_EQ(info.issuer_dn, text(expected.at("issuer_dn")));
    EXPECT_EQ(info.common_name, text(expected.at("common_name")));
    EXPECT_EQ(info.valid_from, expected.at("valid_from").to_number<std::int64_t>());
    EXPECT_EQ(info.valid_until, expected.at("valid_until").to_number<std::int64_t>());
    EXPECT_EQ(info.serial_number, text(expected.at("serial_number")));
    EXPECT_EQ(info.sha256_fingerprint, text(expected.at("sha256_fingerprint")));
    // Holds the fingerprint to a fixed length of 95 characters, which the decoy pin in
    // configurationFor relies on.
    EXPECT_EQ(info.sha256_fingerprint.size(), 95u);
    EXPECT_EQ(info.public_key_type, text(expected.at("public_key_type")));
    EXPECT_EQ(info.public_key_bits, expected.at("public_key_bits").to_number<int>());
    EXPECT_EQ(info.sans, json::value_to<std::vector<std::string>>(expected.at("sans")));
    EXPECT_EQ(info.pem_string, text(expected.at("pem")));
}

// With a file CA the recorded chain has two entries, the leaf and that CA, each described in full.
TEST_F(Tls, ResultDescribesEveryCertificateOfTheChain)
{
    ASSERT_EQ(connect("localhost", "127.0.0.1", tlsOnly, configurationFor({.caFile = "ca"}, "localhost")), ok);
    ASSERT_EQ(result().chain.size(), 2u);
    expectDescribes(result().chain[0], certificate("localhost"));
    expectDescribes(result().chain[1], certificate("ca"));
    EXPECT_FALSE(result().chain[0].is_expired);
    // Issued 2024-01-01 00:00:00 UTC, in 100-nanosecond units.
    EXPECT_EQ(result().chain[0].valid_from, 1704067200LL * 10'000'000);
    EXPECT_EQ(result().chain[0].public_key_type, "EC");
    EXPECT_EQ(result().chain[1].public_key_type, "RSA");

    // The second connect replaces the transport; a rejected chain is still recorded, and its leaf
    // is flagged expired.
    EXPECT_EQ(connect("expired", "127.0.0.1", tlsOnly, configurationFor({.caFile = "ca"}, "expired")), rejected);
    ASSERT_FALSE(result().chain.empty());
    expectDescribes(result().chain[0], certificate("expired"));
    EXPECT_TRUE(result().chain[0].is_expired);
}

TEST_F(Tls, CertificateNamesThatAreNotUtf8ReadAsText)
{
    // A common name and a DNS name with bytes that start no UTF-8 sequence.
    ASSERT_EQ(connect("badnames", "127.0.0.1", tlsOnly, configurationFor({.caFile = "ca"}, "badnames")), ok);
    ASSERT_FALSE(result().chain.empty());
    const TlsCertificateInfo& info = result().chain[0];
    EXPECT_EQ(info.sha256_fingerprint, text(certificate("badnames").at("sha256_fingerprint")));
    EXPECT_EQ(info.subject_dn, text(certificate("badnames").at("subject_dn")));
    EXPECT_EQ(info.common_name, text(certificate("badnames").at("common_name")));
    EXPECT_EQ(info.sans, json::value_to<std::vector<std::string>>(certificate("badnames").at("sans")));
    // Only the distinguished names are required to be valid UTF-8; the common name and SANs are
    // compared with the simulator's text.
    for (const std::string& name : {info.subject_dn, info.issuer_dn}) {
        EXPECT_EQ(firstInvalidUtf8Byte(name), std::nullopt) << name;
    }
}

struct NameTypeCase {
    const char* name;
    const char* leaf;
};

class CertificateNameType : public Tls, public testing::WithParamInterface<NameTypeCase> {};

// A common name reads as the characters of its string type, whatever their encoding there.
TEST_P(CertificateNameType, ReadsAsTheCharactersOfItsType)
{
    const auto& c = GetParam();
    ASSERT_EQ(connect(c.leaf, "127.0.0.1", tlsOnly, configurationFor({.caFile = "ca"}, c.leaf)), ok);
    ASSERT_FALSE(result().chain.empty());
    const TlsCertificateInfo& info = result().chain[0];
    EXPECT_EQ(info.sha256_fingerprint, text(certificate(c.leaf).at("sha256_fingerprint")));
    EXPECT_EQ(info.common_name, text(certificate(c.leaf).at("common_name")));
    EXPECT_EQ(info.sans, json::value_to<std::vector<std::string>>(certificate(c.leaf).at("sans")));
}

// One leaf whose common name uses BMPString, one that uses UniversalString.
INSTANTIATE_TEST_SUITE_P(Cases, CertificateNameType,
                         testing::Values(NameTypeCase{"BmpString", "bmpname"},
                                         NameTypeCase{"UniversalString", "universalname"}),
                         CaseName());

// A 50,000-byte message goes out and one comes back over the same TLS session. The simulator
// reports only the length it received, since a digest is asked for instead of the text. A normal
// stop then gives close code 1000.
TEST_F(Tls, ConnectionCarriesMessagesAndClosesNormally)
{
    ASSERT_EQ(connect("localhost", "localhost", tlsOnly, configurationFor({.caFile = "ca"}, "localhost")), ok);
    const std::string large(50'000, 'x');
    ASSERT_TRUE((*transport)->send(large));
    simulator.call("send", {{"text", "over tls"}});
    ASSERT_TRUE(transport->waitForTexts(1));
    EXPECT_EQ(transport->receivedTexts().front(), "over tls");
    const auto received = simulator.call("received", {{"count", 1}, {"digest", true}});
    EXPECT_EQ(received.at("messages").as_array().at(0).at("length").to_number<std::size_t>(), large.size());

    (*transport)->stop();
    EXPECT_EQ(simulator.call("closed").at("code").to_number<int>(), 1000);
}

struct HalfWayCase {
    const char* name;
    std::string frame;
};

// What a peer sends before it reads no more, keeping TCP and TLS open.
const HalfWayCase halfWayCases[] = {
    {"CloseFrame", serverFrame(0x8, std::string("\x03\xe8", 2))},
    {"RefusedFrame", serverFrame(0x3, "")},
};

class TlsPeerStopsHalfWay : public Tls, public testing::WithParamInterface<HalfWayCase> {};

// Two reported statuses arrive within 10s. The second comes less than 5s after the frame, well
// before the 30s close time-out, so the loss is not found by that timer. Stopping then takes under
// 5s.
TEST_P(TlsPeerStopsHalfWay, IsReportedLostAtOnceWithoutItsCloseNotify)
{
    // Neither a ping nor a close time-out comes within the test.
    const LinkLlSessionTimings quiet{.keepAliveTick = 60s, .upgradeTimeout = 2s, .closeTimeout = 30s};
    ASSERT_EQ(connect("localhost", "localhost", tlsOnly, configurationFor({.caFile = "ca"}, "localhost"), quiet), ok);
    // The simulator stops reading before it sends, so nothing the client writes back is consumed.
    simulator.call("pause_reading");
    const auto sent = std::chrono::steady_clock::now();
    simulator.call("send_raw", {{"data", Base64::encode(GetParam().frame)}});

    ASSERT_TRUE(transport->waitForStatuses(2, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
    EXPECT_EQ((*transport)->getConnectionStatus(), ConnectionStatus::DISCONNECTED);
    const auto stopping = std::chrono::steady_clock::now();
    (*transport)->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
}

INSTANTIATE_TEST_SUITE_P(Peer, TlsPeerStopsHalfWay, testing::ValuesIn(halfWayCases), CaseName());

struct ServerNameCase {
    const char* name;
    const char* hostname;
    int flags;
    const char* certificateHostname;
    std::optional<std::string> expected;
};

class ServerNameIndication : public Tls, public testing::WithParamInterface<ServerNameCase> {};

// The connection outcome is not checked; only the server name the simulator saw is. An address
// literal, either dialled or given as the custom name, sends none.
TEST_P(ServerNameIndication, IsSentOnlyForNames)
{
    const auto& c = GetParam();
    connect("localhost", c.hostname, c.flags,
            configurationFor({.caFile = "ca", .certificateHostname = c.certificateHostname}, "localhost"));
    EXPECT_EQ(lastServerName(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, ServerNameIndication,
    testing::Values(
        ServerNameCase{"HostName", "localhost", tlsOnly, "", "localhost"},
        ServerNameCase{"AddressLiteral", "127.0.0.1", tlsOnly, "", std::nullopt},
        ServerNameCase{"CustomNameForAnAddress", "127.0.0.1", tlsOnly | flagBits({Flags::SSL_VERIFY_CUSTOM_HOSTNAME}),
                       "workstation.test", "workstation.test"},
        ServerNameCase{"CustomAddressLiteral", "localhost", tlsOnly | flagBits({Flags::SSL_VERIFY_CUSTOM_HOSTNAME}),
                       "127.0.0.1", std::nullopt}),
    CaseName());

// Line is the text sought in stderr, and count is how many times it must appear, each at the start
// of a line.
struct DiagnosticCase {
    const char* name;
    const char* hostname;
    int flags;
    Trust trust;
    ServiceStatus expected;
    const char* line;
    long count;
};

class TlsDiagnostics : public Tls, public testing::WithParamInterface<DiagnosticCase> {};

TEST_P(TlsDiagnostics, WriteOneLineEach)
{
    const auto& c = GetParam();
    // Capture starts before connect, so lines written during the handshake are included.
    testing::internal::CaptureStderr();
    const auto status = connect("localhost", c.hostname, c.flags, configurationFor(c.trust, "localhost"));
    // Some lines follow the outcome; the I/O thread has written them once it is joined.
    (*transport)->stop();
    const std::string diagnostics = testing::internal::GetCapturedStderr();

    EXPECT_EQ(status, c.expected);
    long count = 0;
    // Steps one byte past each hit so every occurrence is counted; a hit must start the output or
    // follow a newline, so "x\nSSL: ..." found at 2 counts.
    for (std::size_t at = 0; (at = diagnostics.find(c.line, at)) != std::string::npos; at += 1) {
        EXPECT_TRUE(at == 0 || diagnostics[at - 1] == '\n') << diagnostics;
        ++count;
    }
    EXPECT_EQ(count, c.count) << diagnostics;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, TlsDiagnostics,
    testing::Values(
        DiagnosticCase{"MissingCaFile", "127.0.0.1", tlsOnly, {.caFile = "ca", .missingFileFirst = true}, ok,
                       "SSL: could not load custom CA file '", 1},
        DiagnosticCase{"CustomHostnameEmpty", "localhost", tlsOnly | flagBits({Flags::SSL_VERIFY_CUSTOM_HOSTNAME}),
                       {.caFile = "ca"}, ok,
                       "SSL: SSL_VERIFY_CUSTOM_HOSTNAME is set but certificate_hostname is empty; falling back to the "
                       "connection host 'localhost'\n",
                       2},
        DiagnosticCase{"HandshakeFailed", "127.0.0.1", tlsOnly, {}, rejected, "SSL/TLS handshake failed: ", 1}),
    CaseName());

struct CertificateHostnameCase {
    const char* name;
    std::string certificateHostname;
    // Why the name is refused, as the diagnostic line ends; empty for a name that is used.
    std::string fault;
    // The name as the line shows it, when it differs.
    std::optional<std::string> shown{};
};

// Uses a listener that accepts but never answers, so only whether a TCP connection is made
// matters.
class TlsCertificateHostname : public testing::TestWithParam<CertificateHostnameCase> {};

// The name goes to the peer as the server-name indication: one that is neither
// a DNS host name nor an IP address is refused before anything is sent, with a
// line that says why.
TEST_P(TlsCertificateHostname, IsADnsHostNameOrAnAddressOrNothingIsSent)
{
    const auto& c = GetParam();
    SilentListener listener;
    RecordingTransport transport({.port = listener.portText(),
                                  .flags = tlsOnly | flagBits({Flags::SSL_VERIFY_CUSTOM_HOSTNAME})});
    TlsConfiguration configuration;
    configuration.certificate_hostname = c.certificateHostname;
    transport->getSslImpl()->setTlsConfiguration(configuration);

    // An accepted name must lead to a TCP connection within 5s; the start outcome is not waited
    // for before stopping.
    if (c.fault.empty()) {
        auto outcome = transport->start();
        EXPECT_TRUE(listener.accept(5s));
        transport->stop();
        return;
    }
    // A refused name must fail setup with no connection accepted within 200ms and exactly this one
    // line on stderr.
    testing::internal::CaptureStderr();
    const auto status = transport.connect();
    const auto diagnostics = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, ServiceStatus::SERVICE_TLS_SETUP_FAILED);
    EXPECT_FALSE(listener.accept(200ms));
    EXPECT_EQ(diagnostics, "SSL: the certificate host name '" + c.shown.value_or(c.certificateHostname) +
                               "' is neither a DNS host name nor an IP address: " + c.fault + "\n");
}

// Only the first offending byte is named, so LineBreaks reports the carriage return and not the
// line feed. NameTooLong is 201 + 1 + 60 = 262 characters, and its fault names the total length
// though its 100-character labels also exceed 63.
INSTANTIATE_TEST_SUITE_P(
    Names, TlsCertificateHostname,
    testing::Values(
        CertificateHostnameCase{"DnsName", "vq3.lab-2.example", ""},
        CertificateHostnameCase{"FinalDot", "vq3.example.", ""},
        CertificateHostnameCase{"Underscore", "vq_3.example", ""},
        CertificateHostnameCase{"Ipv6Address", "::1", ""},
        CertificateHostnameCase{"LongestLabel", std::string(63, 'a') + ".example", ""},
        CertificateHostnameCase{"LineBreaks", "ab\r\nX-Injected: 1", "it holds the byte 0x0D, which no host name holds",
                       "ab\\x0D\\x0AX-Injected: 1"},
        CertificateHostnameCase{"Space", "vq3 lab", "it holds the byte 0x20, which no host name holds"},
        CertificateHostnameCase{"NotUtf8", "bad\xffhost", "it holds the byte 0xFF, which no host name holds",
                       "bad\xEF\xBF\xBDhost"},
        CertificateHostnameCase{"NotAscii", "stra\xc3\x9f" "e.example",
                                "it holds the byte 0xC3, which no host name holds"},
        CertificateHostnameCase{"Slash", "vq3.example/x", "it holds the byte 0x2F, which no host name holds"},
        CertificateHostnameCase{"EmptyLabel", "vq3..example", "it holds an empty label"},
        CertificateHostnameCase{"OnlyADot", ".", "it holds an empty label"},
        CertificateHostnameCase{"LabelTooLong", std::string(64, 'a') + ".example",
                                "it holds a label longer than 63 characters"},
        CertificateHostnameCase{"NameTooLong", std::string(200, 'a').insert(100, ".") + "." + std::string(60, 'b'),
                       "it is longer than 253 characters"}),
    CaseName());

// A malformed PEM entry comes before the valid bundle; it must be reported once and skipped, and
// the connection must still succeed.
TEST_F(Tls, MalformedPemEntryIsReportedAndSkipped)
{
    TlsConfiguration configuration;
    configuration.trusted_ca_certificates = {"-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n",
                                             text(pki().at("bundle_pem"))};
    testing::internal::CaptureStderr();
    const auto status = connect("localhost", "127.0.0.1", tlsOnly, configuration);
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, ok);
    // rfind from position 0 returning 0 is a prefix test: the only line starts with this text.
    EXPECT_EQ(diagnostics.rfind("SSL: could not load in-memory CA certificate: ", 0), 0u) << diagnostics;
    EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(), '\n'), 1) << diagnostics;
}

// A listener that never answers holds the handshake until the 300ms upgrade time-out. The outer
// wait of 10s is far longer, so the time-out itself must end it. The 250ms lower bound leaves a
// margin below 300ms, and no status may be reported.
TEST(TlsHandshake, PeerThatNeverAnswersFailsAfterTheUpgradeTimeOut)
{
    SilentListener silent;
    auto timings = shortTimings();
    timings.upgradeTimeout = 300ms;
    RecordingTransport transport({.port = silent.portText(), .flags = tlsOnly, .timings = timings});

    testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    const auto status = transport.connect(10s);
    const auto took = std::chrono::steady_clock::now() - started;
    transport->stop();
    const std::string diagnostics = testing::internal::GetCapturedStderr();

    EXPECT_EQ(status, ServiceStatus::SERVICE_TLS_HANDSHAKE_FAILED);
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(diagnostics.rfind("SSL/TLS handshake failed: ", 0), 0u) << diagnostics;
    EXPECT_TRUE(transport.reportedStatuses().empty());
}

// OpenSSL's default trust locations stand in for the system's store; its
// SSL_CERT_FILE variable points them at the test CA.
class SystemTrust : public Tls {
protected:
    // The fixture's simulator is built before SetUp, so its CA path is available; the third
    // argument overwrites any value already set.
    void SetUp() override { setenv("SSL_CERT_FILE", text(pki().at("ca")).c_str(), 1); }
    void TearDown() override { unsetenv("SSL_CERT_FILE"); }
};

// With an empty configuration, USE_SSL alone trusts the test CA through the default store; adding
// SSL_DO_NOT_USE_SYSTEM_CAS leaves nothing trusted and the handshake is rejected.
TEST_F(SystemTrust, IsUsedUnlessSwitchedOff)
{
    EXPECT_EQ(connect("localhost", "127.0.0.1", flagBits({Flags::USE_SSL}), {}), ok);
    EXPECT_EQ(connect("localhost", "127.0.0.1", tlsOnly, {}), rejected);
}

} // namespace
