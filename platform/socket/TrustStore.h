#pragma once

#include <openssl/x509_vfy.h>

#include <memory>

namespace quenlet {

// The system's trust store (SSL_CERT_FILE and SSL_CERT_DIR when set, else OpenSSL's defaults), loaded once
// and shared by every TLS connection. Parsing a full bundle costs far more than a handshake, so it is read
// again only when one of the two settings, or the bundle file itself, has changed. Verification itself
// stays per connection; the store is only read.
class TrustStore {
public:
    // The current store; never null (an empty store when nothing could be read).
    static std::shared_ptr<X509_STORE> current();
};

}  // namespace quenlet
