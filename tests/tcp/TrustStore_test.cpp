/*
 * Checks that TrustStore::current() hands out one shared store while SSL_CERT_FILE, SSL_CERT_DIR
 * and the named file stay unchanged, and a newly loaded one when any of them changes. The test
 * builds its own bundle and an empty directory inside a TestCertificates folder, so every count it
 * expects comes only from certificates it wrote.
 */
#include "platform/socket/TrustStore.h"

#include "TestCertificates.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace quenlet;
using namespace quenlet::test;

namespace {

// Counts every object in the store, certificates and CRLs alike; the files here hold only
// certificates, so the two counts agree.
int certificatesIn(const std::shared_ptr<X509_STORE>& store) {
    return sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get()));
}

TEST(TrustStore, LoadsOnceAndAgainOnlyWhenTheSettingsOrTheFileChange) {
    TestCertificates certificates;
    const auto empty = certificates.folder() / "empty-dir";
    std::filesystem::create_directories(empty);
    const auto bundle = certificates.folder() / "bundle.pem";
    // A copy, so appending to it below leaves the CA file unchanged for the later switch back to
    // it.
    std::filesystem::copy_file(certificates.caFile(), bundle);
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    ::setenv("SSL_CERT_DIR", empty.c_str(), 1);

    const auto first = TrustStore::current();
    EXPECT_EQ(certificatesIn(first), 1);
    EXPECT_EQ(TrustStore::current(), first) << "shared, not loaded per connection";

    // The bundle grows: read again.
    const auto other = certificates.issue("other-ca", {"DNS:other.test"}, true);
    {
        // A self-signed identity's chain file holds just its own certificate, so the bundle goes
        // from one certificate to two.
        std::ofstream out(bundle, std::ios::app);
        std::ifstream in(other.certificateChain);
        out << in.rdbuf();
    }
    const auto grown = TrustStore::current();
    EXPECT_NE(grown, first);
    EXPECT_EQ(certificatesIn(grown), 2);
    EXPECT_EQ(TrustStore::current(), grown);

    // Another file named by the setting: read again.
    ::setenv("SSL_CERT_FILE", certificates.caFile().c_str(), 1);
    const auto renamed = TrustStore::current();
    EXPECT_NE(renamed, grown);
    EXPECT_EQ(certificatesIn(renamed), 1);

    // A file that does not exist gives an empty store, never none.
    ::setenv("SSL_CERT_FILE", (certificates.folder() / "missing.pem").c_str(), 1);
    const auto missing = TrustStore::current();
    // Asserted first so certificatesIn never reads a null store.
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(certificatesIn(missing), 0);
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
}

}  // namespace
