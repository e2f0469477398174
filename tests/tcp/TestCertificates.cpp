/*
 * Builds a temporary certificate authority in a new folder under the system temp directory and
 * issues server certificates from it as PEM files for TLS tests. The constructor creates an EC
 * P-256 key and a self-signed CA certificate, then writes it to ca.pem. issue creates a leaf key
 * and certificate signed by that CA, or self-signed, and writes a chain file and a key file named
 * after the common name. The CA key and certificate are kept as untyped pointers and cast back to
 * OpenSSL types; the destructor frees them and deletes the folder.
 */
#include "TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace quenlet::test {
namespace {

// Throws if OpenSSL cannot generate the key; the caller owns the returned key and must free it.
EVP_PKEY* newKey() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!key) throw std::runtime_error("key generation failed");
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Passing both issuer and subject lets values such as "hash" and "keyid:always" read the right
    // public keys.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!extension) throw std::runtime_error("bad extension " + value);
    // X509_add_ext stores its own copy, so the extension built here is freed right after.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// The certificate is valid from one hour before now to one day after, and it is left unsigned.
// Callers add extensions first and sign last, because the signature covers them.
X509* newCertificate(const std::string& commonName, EVP_PKEY* key, X509* issuer, long serial) {
    X509* cert = X509_new();
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    // With no issuer, the issuer name equals the subject name, which makes the certificate
    // self-issued.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    return cert;
}

void writePem(const std::filesystem::path& path, const std::vector<X509*>& certs, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) throw std::runtime_error("cannot write " + path.string());
    for (X509* cert : certs) PEM_write_X509(file, cert);
    // The key is written without encryption (null cipher), so tests can load it without a
    // passphrase.
    if (key) PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
}

}  // namespace

TestCertificates::TestCertificates() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quenlet-tls-XXXXXX").string();
    // mkdtemp replaces the XXXXXX suffix in place, so after the call pattern holds the path of the
    // folder it created.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    caFile_ = folder_ / "ca.pem";

    EVP_PKEY* key = newKey();
    X509* cert = newCertificate("Quenlet Test CA", key, nullptr, 1);
    // CA:TRUE and keyCertSign let this certificate sign leaves. The subject key identifier is what
    // keyid:always reads in the certificates it issues.
    addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert, cert, NID_subject_key_identifier, "hash");
    X509_sign(cert, key, EVP_sha256());
    writePem(caFile_, {cert}, nullptr);
    caKey_ = key;
    caCert_ = cert;
}

TestCertificates::~TestCertificates() {
    X509_free(static_cast<X509*>(caCert_));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(caKey_));
    std::error_code ignored;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(folder_, ignored);
}

TestCertificates::Identity TestCertificates::issue(const std::string& name, const std::vector<std::string>& altNames,
                                                   bool selfSigned) {
    // One static counter shared by all instances starts issued serials at 101, apart from the CA's
    // serial 1.
    static long serial = 100;
    auto* caCert = static_cast<X509*>(caCert_);
    auto* caKey = static_cast<EVP_PKEY*>(caKey_);

    EVP_PKEY* key = newKey();
    X509* issuer = selfSigned ? nullptr : caCert;
    X509* cert = newCertificate(name, key, issuer, ++serial);
    // A self-signed certificate acts as its own issuer for extensions that refer to the issuer.
    X509* extensionIssuer = selfSigned ? cert : caCert;
    addExtension(cert, extensionIssuer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, extensionIssuer, NID_ext_key_usage, "serverAuth");
    if (!selfSigned) addExtension(cert, extensionIssuer, NID_authority_key_identifier, "keyid:always");
    std::string sans;
    for (const auto& alt : altNames) sans += (sans.empty() ? "" : ",") + alt;
    if (!sans.empty()) addExtension(cert, extensionIssuer, NID_subject_alt_name, sans);
    X509_sign(cert, selfSigned ? key : caKey, EVP_sha256());

    // Files are named after the common name, so issuing the same name twice overwrites the earlier
    // files.
    Identity identity{folder_ / (name + ".chain.pem"), folder_ / (name + ".key.pem")};
    if (selfSigned) {
        writePem(identity.certificateChain, {cert}, nullptr);
    } else {
        // The chain lists the leaf first and then the CA certificate.
        writePem(identity.certificateChain, {cert, caCert}, nullptr);
    }
    writePem(identity.privateKey, {}, key);
    // Only the file paths are returned; the key and certificate objects are freed here once
    // written.
    X509_free(cert);
    EVP_PKEY_free(key);
    return identity;
}

}  // namespace quenlet::test
