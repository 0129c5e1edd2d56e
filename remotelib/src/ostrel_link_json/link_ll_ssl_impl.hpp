#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/verify_context.hpp>

#include "tls_types.hpp"

// Why `name` can be neither the server-name indication nor the name a
// certificate is matched against: an IP address, or a DNS host name of labels
// of letters, digits, "-" and "_" (RFC 1123 with the underscore that names in
// use hold; a final dot allowed). None when it can.
std::optional<std::string> certificateHostnameFault(std::string_view name);

// The TLS side of a TLS transport: the client context with its trust store, the
// verification of the server's chain and the record of its outcome.
class LinkLlSslImpl final : public AbstractLinkLlSslImpl {
public:
    // Reads the connection flags through `flags` whenever it needs them.
    explicit LinkLlSslImpl(const int* flags);

    // Keeps a copy and adds its CA files and PEM certificates to the trust store.
    void setTlsConfiguration(const TlsConfiguration& configuration) override;
    const TlsVerificationResult& getLastVerificationResult() const override;

    boost::asio::ssl::context& context();
    // Forgets the failures of an earlier handshake; the stored result stays.
    void resetVerificationState();
    // The name sent as server-name indication and matched against the certificate.
    std::string certificateHostname(const std::string& connectionHost) const;
    // The verify callback: called by OpenSSL per certificate, server certificate last.
    bool verifyPeerCertificate(bool preverified, boost::asio::ssl::verify_context& verifyContext,
                               const std::string& connectionHost);

    static TlsCertificateInfo makeCertificateInfo(X509* certificate);
    static std::string sha256Fingerprint(X509* certificate);

private:
    void loadSystemTrust();
    void recordFailure(int depth, int code, std::string message);
    void storeResult(std::vector<TlsCertificateInfo> chain);

    boost::asio::ssl::context sslContext;
    const int* flags;
    TlsConfiguration configuration;

    bool failureRecorded = false;
    int failureDepth = 0;
    int failureCode = 0;
    std::string failureMessage;
    // Whether the server certificate has been decided in this handshake, and
    // whether its fingerprint was on the allow-list then.
    bool serverCertificateDecided = false;
    bool serverCertificatePinned = false;

    TlsVerificationResult lastVerificationResult;
};
