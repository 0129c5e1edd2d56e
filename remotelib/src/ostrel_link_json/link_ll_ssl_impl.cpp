/*
 * Builds the TLS client context and decides, certificate by certificate, whether the server's
 * chain is accepted. The constructor sets TLS 1.2 as the lowest version and loads the platform's
 * trust unless a flag forbids it; setTlsConfiguration adds configured CA files and PEM texts.
 * During a handshake verifyPeerCertificate is called for each certificate and keeps only the first
 * failure in the per-handshake fields. At the server certificate (depth 0) it also checks the host
 * name, collects the chain's details and lets a SHA-256 pin waive any recorded failure.
 * storeResult publishes the outcome that getLastVerificationResult hands out, and
 * resetVerificationState clears the per-handshake fields.
 */
#include "link_ll_ssl_impl.hpp"

#include <array>
#include <cstdio>
#include <chrono>
#include <ctime>
#include <iostream>
#include <memory>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "json_common/protocol/utf8text.hpp"
#include "link_ll_session.hpp"

namespace ssl = boost::asio::ssl;

namespace {

// Reads the int through the pointer on every call, so a change to the flags the pointer refers to
// applies to later checks.
bool hasFlag(const int* flags, OstrelLinkConnectionFlags flag)
{
    return (*flags & static_cast<int>(flag)) != 0;
}

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// Texts of the peer's certificate: its strings need not be UTF-8 (a teletex
// string, say), so every byte that starts no UTF-8 sequence becomes U+FFFD.
std::string takeBioText(BIO* bio)
{
    // A size of zero or less gives an empty text rather than a negative length converted to a huge
    // size.
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text = validUtf8Text({data, size > 0 ? static_cast<std::size_t>(size) : 0});
    // Empties the memory BIO so that the same BIO can print the next name, as makeCertificateInfo
    // does for the subject and then the issuer.
    BIO_reset(bio);
    return text;
}

struct OpenSslFree {
    void operator()(unsigned char* data) const { OPENSSL_free(data); }
};

// The characters of a name, converted from its own string type (UTF-16 in a
// BMPString, UCS-4 in a UniversalString, one byte each in an IA5String or a
// teletex string); a type whose characters OpenSSL does not know gives its bytes.
std::string asn1Text(const ASN1_STRING* value)
{
    unsigned char* data = nullptr;
    // A failed conversion leaves no error behind: the handshake, which runs this,
    // would take it for its own.
    ERR_set_mark();
    const int length = ASN1_STRING_to_UTF8(&data, value);
    ERR_pop_to_mark();
    // Frees the converted buffer on every path; after a failed conversion data stays null.
    const std::unique_ptr<unsigned char, OpenSslFree> converted(data);
    // On a failed conversion the string's raw bytes are used, and validUtf8Text replaces whatever
    // is not UTF-8.
    if (length < 0) {
        return validUtf8Text({reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                              static_cast<std::size_t>(ASN1_STRING_length(value))});
    }
    return validUtf8Text({reinterpret_cast<const char*>(converted.get()), static_cast<std::size_t>(length)});
}

// 100-nanosecond units since 1970-01-01 UTC, or 0 when the time does not convert.
std::int64_t toTicksSinceEpoch(const ASN1_TIME* time)
{
    std::tm parts{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) {
        return 0;
    }
    using namespace std::chrono;
    // tm_year counts from 1900 and tm_mon from zero: a tm of year 70, month 0, day 2, 00:00:01
    // gives 86401 seconds, or 864010000000 ticks.
    const sys_days day = year{parts.tm_year + 1900} / month{static_cast<unsigned>(parts.tm_mon + 1)} /
                         static_cast<unsigned>(parts.tm_mday);
    const auto sinceEpoch =
        day.time_since_epoch() + hours{parts.tm_hour} + minutes{parts.tm_min} + seconds{parts.tm_sec};
    return duration_cast<seconds>(sinceEpoch).count() * 10'000'000;
}

std::string publicKeyTypeName(int baseId)
{
    switch (baseId) {
    case EVP_PKEY_RSA: return "RSA";
    case EVP_PKEY_DH: return "DH";
    case EVP_PKEY_DSA: return "DSA";
    case EVP_PKEY_EC: return "EC";
    case EVP_PKEY_X25519: return "X25519";
    case EVP_PKEY_X448: return "X448";
    case EVP_PKEY_ED25519: return "Ed25519";
    case EVP_PKEY_ED448: return "Ed448";
    // An unlisted key type keeps its numeric id in the name, so distinct unknown types stay apart.
    default: return "Unknown (" + std::to_string(baseId) + ")";
    }
}

} // namespace

// Keeps the pointer, not the value: the flags it points to must outlive this object.
LinkLlSslImpl::LinkLlSslImpl(const int* flags) : sslContext(ssl::context::tls_client), flags(flags)
{
    boost::system::error_code ec;
    // Excluding SSLv3, TLS 1.0 and TLS 1.1 leaves TLS 1.2 as the lowest version; a failure is only
    // logged, and the context is still used.
    sslContext.set_options(ssl::context::default_workarounds | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                               ssl::context::no_tlsv1_1,
                           ec);
    if (ec) {
        std::cerr << "SSL: could not set minimum TLS version: " << ec.message() << std::endl;
    }
    if (!hasFlag(flags, OstrelLinkConnectionFlags::SSL_DO_NOT_USE_SYSTEM_CAS)) {
        loadSystemTrust();
    }
}

void LinkLlSslImpl::loadSystemTrust()
{
    // The platform's trust is OpenSSL's default locations.
    boost::system::error_code ec;
    sslContext.set_default_verify_paths(ec);
    if (ec) {
        std::cerr << "SSL: could not load the system trust store: " << ec.message() << std::endl;
    }
}

void LinkLlSslImpl::setTlsConfiguration(const TlsConfiguration& newConfiguration)
{
    // Guards against self-assignment, so that passing the stored configuration itself loads its
    // CAs again without copying it.
    if (&newConfiguration != &configuration) {
        configuration = newConfiguration;
    }
    // Loads add to the context: each call adds its CAs again, and a CA loaded earlier is never
    // removed.
    boost::system::error_code ec;
    // OpenSSL takes a path only up to a NUL: such a path would load another
    // file than the one it names.
    for (const auto& path : configuration.trusted_ca_files) {
        if (path.find('\0') != std::string::npos) {
            std::cerr << "SSL: could not load custom CA file '" << path << "': the path holds a NUL character"
                      << std::endl;
            continue;
        }
        // A file that fails is logged and skipped; the remaining files and certificates still
        // load.
        sslContext.load_verify_file(path, ec);
        if (ec) {
            std::cerr << "SSL: could not load custom CA file '" << path << "': " << ec.message() << std::endl;
        }
    }
    for (const auto& pem : configuration.trusted_ca_certificates) {
        sslContext.add_certificate_authority(boost::asio::buffer(pem), ec);
        if (ec) {
            std::cerr << "SSL: could not load in-memory CA certificate: " << ec.message() << std::endl;
        }
    }
}

const TlsVerificationResult& LinkLlSslImpl::getLastVerificationResult() const
{
    return lastVerificationResult;
}

ssl::context& LinkLlSslImpl::context()
{
    return sslContext;
}

void LinkLlSslImpl::resetVerificationState()
{
    // Clears what one handshake decides; lastVerificationResult is left as it is until storeResult
    // replaces it.
    failureRecorded = false;
    failureDepth = 0;
    failureCode = 0;
    failureMessage.clear();
    serverCertificateDecided = false;
    serverCertificatePinned = false;
}

std::optional<std::string> certificateHostnameFault(std::string_view name)
{
    boost::system::error_code notAnAddress;
    // An IP address literal is accepted as it stands; only other names go through the label
    // checks.
    boost::asio::ip::make_address(name, notAnAddress);
    if (!notAnAddress) {
        return std::nullopt;
    }
    if (name.empty()) {
        return "it is empty";
    }
    // One trailing dot marks an absolute name and is dropped: "example.com." is checked as
    // "example.com", while "a.." keeps "a." and fails on its empty last label.
    const std::string_view labels = name.back() == '.' ? name.substr(0, name.size() - 1) : name;
    if (labels.size() > 253) {
        return "it is longer than 253 characters";
    }
    std::size_t labelLength = 0;
    for (const char c : labels) {
        if (c == '.') {
            if (labelLength == 0) {
                return "it holds an empty label";
            }
            labelLength = 0;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '_') {
            if (++labelLength > 63) {
                return "it holds a label longer than 63 characters";
            }
        } else {
            char byte[8];
            std::snprintf(byte, sizeof(byte), "0x%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
            return std::string("it holds the byte ") + byte + ", which no host name holds";
        }
    }
    // Catches an empty final label, which the loop only sees at a dot.
    if (labelLength == 0) {
        return "it holds an empty label";
    }
    return std::nullopt;
}

std::string LinkLlSslImpl::certificateHostname(const std::string& connectionHost) const
{
    // With the custom-hostname flag set but no name configured, the connection host is used and
    // the fallback is logged.
    if (hasFlag(flags, OstrelLinkConnectionFlags::SSL_VERIFY_CUSTOM_HOSTNAME)) {
        if (!configuration.certificate_hostname.empty()) {
            return configuration.certificate_hostname;
        }
        std::cerr << "SSL: SSL_VERIFY_CUSTOM_HOSTNAME is set but certificate_hostname is empty; falling back to "
                     "the connection host '"
                  << connectionHost << "'" << std::endl;
    }
    return connectionHost;
}

void LinkLlSslImpl::recordFailure(int depth, int code, std::string message)
{
    // Callers record only while nothing is recorded, so the first failure of a handshake is the
    // one kept.
    failureRecorded = true;
    failureDepth = depth;
    failureCode = code;
    failureMessage = std::move(message);
}

void LinkLlSslImpl::storeResult(std::vector<TlsCertificateInfo> chain)
{
    // Built anew on each call: without a recorded failure, the error fields keep
    // TlsVerificationResult's defaults.
    TlsVerificationResult result;
    if (failureRecorded) {
        result.trusted_by_system = false;
        result.error_depth = failureDepth;
        result.openssl_error_code = failureCode;
        result.error_message = failureMessage;
    }
    result.chain = std::move(chain);
    lastVerificationResult = std::move(result);
}

bool LinkLlSslImpl::verifyPeerCertificate(bool preverified, ssl::verify_context& verifyContext,
                                          const std::string& connectionHost)
{
    X509_STORE_CTX* store = verifyContext.native_handle();
    const int depth = X509_STORE_CTX_get_error_depth(store);
    const int error = X509_STORE_CTX_get_error(store);
    // OpenSSL calls this once per certificate, with preverified false where that certificate
    // failed; only the first failure is recorded.
    if (!preverified && !failureRecorded) {
        recordFailure(depth, error, X509_verify_cert_error_string(error));
    }

    // Certificates above the server's are accepted here, so that a chain failure is decided at
    // depth 0, where a pin can still waive it.
    if (depth > 0) {
        // Failures above the server certificate are decided with it. OpenSSL
        // reports some checks (name constraints) after the server certificate
        // was accepted; such a failure must still fail, unless it was pinned.
        if (serverCertificateDecided && failureRecorded && !serverCertificatePinned) {
            // Keeps the chain gathered at depth 0 and stores it again, now with the late failure.
            storeResult(std::move(lastVerificationResult.chain));
            return false;
        }
        return true;
    }

    // The name check runs even when the chain failed, so a mismatch can be the recorded failure if
    // nothing was recorded before.
    if (!hasFlag(flags, OstrelLinkConnectionFlags::SKIP_SSL_HOSTNAME_MATCHING)) {
        const std::string name = certificateHostname(connectionHost);
        // Forced as preverified so that the name is checked after a chain failure too.
        if (!ssl::host_name_verification(name)(true, verifyContext) && !failureRecorded) {
            // A name given as bytes need not be UTF-8.
            recordFailure(0, X509_V_ERR_APPLICATION_VERIFICATION,
                          "Hostname mismatch (Certificate does not match '" + validUtf8Text(name) + "')");
        }
    }

    // Index 0 of OpenSSL's chain is the server certificate, whose fingerprint the pins are
    // compared with below.
    std::vector<TlsCertificateInfo> chain;
    if (STACK_OF(X509)* certificates = X509_STORE_CTX_get0_chain(store)) {
        for (int i = 0; i < sk_X509_num(certificates); ++i) {
            chain.push_back(makeCertificateInfo(sk_X509_value(certificates, i)));
        }
    }

    // A pin matches only as an exact string, in the uppercase, colon-separated form
    // sha256Fingerprint writes; a match clears any recorded failure, a host name mismatch
    // included.
    serverCertificatePinned = false;
    if (!chain.empty()) {
        for (const auto& fingerprint : configuration.trusted_cert_fingerprints) {
            if (fingerprint == chain.front().sha256_fingerprint) {
                failureRecorded = false;
                failureCode = 0;
                serverCertificatePinned = true;
                break;
            }
        }
    }
    // From here on, a failure reported at depth above 0 ends the handshake unless the server
    // certificate was pinned.
    serverCertificateDecided = true;

    storeResult(std::move(chain));
    return !failureRecorded;
}

TlsCertificateInfo LinkLlSslImpl::makeCertificateInfo(X509* certificate)
{
    TlsCertificateInfo info;

    const BioPtr nameBio(BIO_new(BIO_s_mem()));
    X509_NAME* subject = X509_get_subject_name(certificate);
    // RFC 2253 form writes the most specific part of the name first.
    X509_NAME_print_ex(nameBio.get(), subject, 0, XN_FLAG_RFC2253);
    info.subject_dn = takeBioText(nameBio.get());
    X509_NAME_print_ex(nameBio.get(), X509_get_issuer_name(certificate), 0, XN_FLAG_RFC2253);
    info.issuer_dn = takeBioText(nameBio.get());

    // Only the first common name of the subject is kept.
    const int commonNameIndex = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (commonNameIndex >= 0) {
        info.common_name = asn1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, commonNameIndex)));
    }

    info.valid_from = toTicksSinceEpoch(X509_get0_notBefore(certificate));
    info.valid_until = toTicksSinceEpoch(X509_get0_notAfter(certificate));
    // Compared with the current time, so the same certificate can read as valid at one handshake
    // and expired at a later one.
    info.is_expired = X509_cmp_current_time(X509_get0_notAfter(certificate)) < 0;

    // The serial number becomes uppercase hex without separators by way of a BIGNUM, and stays
    // empty if a conversion fails.
    if (BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr)) {
        if (char* hex = BN_bn2hex(serial)) {
            info.serial_number = hex;
            OPENSSL_free(hex);
        }
        BN_free(serial);
    }

    info.sha256_fingerprint = sha256Fingerprint(certificate);

    if (EVP_PKEY* key = X509_get0_pubkey(certificate)) {
        info.public_key_type = publicKeyTypeName(EVP_PKEY_get_base_id(key));
        info.public_key_bits = EVP_PKEY_get_bits(key);
    }

    if (auto* names = static_cast<GENERAL_NAMES*>(
            X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr))) {
        for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
            // Only DNS names are listed; IP addresses and other kinds of alternative names are
            // skipped.
            if (name->type == GEN_DNS) {
                info.sans.push_back(asn1Text(name->d.dNSName));
            }
        }
        GENERAL_NAMES_free(names);
    }

    const BioPtr pemBio(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_X509(pemBio.get(), certificate) == 1) {
        info.pem_string = takeBioText(pemBio.get());
    }
    return info;
}

std::string LinkLlSslImpl::sha256Fingerprint(X509* certificate)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (X509_digest(certificate, EVP_sha256(), digest.data(), &size) != 1) {
        return {};
    }
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    std::string text;
    // Each byte takes two hex digits plus a colon between bytes: 32 bytes give 95 characters, a
    // byte 0x3F writes "3F".
    text.reserve(size * 3);
    for (unsigned int i = 0; i < size; ++i) {
        if (i > 0) {
            text += ':';
        }
        text += hexDigits[digest[i] >> 4];
        text += hexDigits[digest[i] & 0x0F];
    }
    return text;
}
