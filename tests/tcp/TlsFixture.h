#pragma once

#include "LoopbackPeer.h"
#include "TestCertificates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace quenlet::test {

// Makes a test CA and server identities once per suite and trusts the CA through SSL_CERT_FILE (and an
// SSL_CERT_DIR holding nothing), before any TLS context is made.
class TlsFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certificates = std::make_unique<TestCertificates>();
        trusted = certificates->issue("trusted", {"IP:127.0.0.1", "DNS:localhost"});
        selfSigned = certificates->issue("self", {"IP:127.0.0.1", "DNS:localhost"}, true);
        otherHost = certificates->issue("other", {"DNS:other.test"});
        addressOnly = certificates->issue("address-only", {"IP:127.0.0.1"});
        ::setenv("SSL_CERT_FILE", certificates->caFile().c_str(), 1);
        ::setenv("SSL_CERT_DIR", certificates->folder().c_str(), 1);
    }
    static void TearDownTestSuite() { certificates.reset(); }

    static LoopbackPeer::TlsIdentity identity(const TestCertificates::Identity& id) {
        return {id.certificateChain, id.privateKey};
    }

    static inline std::unique_ptr<TestCertificates> certificates;
    static inline TestCertificates::Identity trusted, selfSigned, otherHost, addressOnly;
};

}  // namespace quenlet::test
