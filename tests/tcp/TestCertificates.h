#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quenlet::test {

// A test CA and server certificates, made with OpenSSL in a fresh temporary folder that goes with the
// object. Keys are P-256; certificates are valid from an hour ago for a day.
class TestCertificates {
public:
    struct Identity {
        std::filesystem::path certificateChain;  // leaf, then its issuer when one signed it
        std::filesystem::path privateKey;
    };

    TestCertificates();
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    // The CA certificate, to be trusted through SSL_CERT_FILE.
    const std::filesystem::path& caFile() const { return caFile_; }
    const std::filesystem::path& folder() const { return folder_; }

    // A server certificate for the subject alternative names given ("IP:127.0.0.1", "DNS:localhost"),
    // signed by the CA, or self-signed.
    Identity issue(const std::string& name, const std::vector<std::string>& altNames, bool selfSigned = false);

private:
    struct Keys;

    std::filesystem::path folder_;
    std::filesystem::path caFile_;
    void* caKey_ = nullptr;   // EVP_PKEY*
    void* caCert_ = nullptr;  // X509*
};

}  // namespace quenlet::test
