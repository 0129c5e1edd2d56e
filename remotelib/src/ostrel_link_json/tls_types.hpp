#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Trust input of a TLS connection; all empty by default.
struct TlsConfiguration {
    std::vector<std::string> trusted_ca_files;
    std::vector<std::string> trusted_ca_certificates;
    // Leaf SHA-256 fingerprints, upper-case hex byte pairs joined by ":".
    std::vector<std::string> trusted_cert_fingerprints;
    // Matched instead of the connection host with SSL_VERIFY_CUSTOM_HOSTNAME.
    std::string certificate_hostname;
};

// One certificate of a verified chain.
struct TlsCertificateInfo {
    std::string subject_dn;
    std::string issuer_dn;
    std::string common_name;
    // 100-nanosecond units since 1970-01-01 UTC; 0 when not convertible.
    std::int64_t valid_from = 0;
    std::int64_t valid_until = 0;
    bool is_expired = false;
    std::string serial_number;
    std::string sha256_fingerprint;
    std::string public_key_type;
    std::int32_t public_key_bits = 0;
    std::vector<std::string> sans;
    std::string pem_string;
};

// Outcome of the last certificate verification.
struct TlsVerificationResult {
    bool trusted_by_system = true;
    std::int32_t error_depth = 0;
    std::int32_t openssl_error_code = 0;
    std::string error_message;
    std::vector<TlsCertificateInfo> chain;
};

// The TLS component a TLS transport exposes to the link session.
class AbstractLinkLlSslImpl {
public:
    virtual ~AbstractLinkLlSslImpl() = default;
    virtual void setTlsConfiguration(const TlsConfiguration& configuration) = 0;
    virtual const TlsVerificationResult& getLastVerificationResult() const = 0;
};
