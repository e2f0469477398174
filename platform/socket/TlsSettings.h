#pragma once

namespace quenlet {

// What a TLS request asks for. The socket always acts as a client, with OpenSSL's default protocol versions
// and ciphers, sends the connected host as SNI and checks the chain and host name against the system's
// trust store.
struct TlsSettings {
    // True: the socket pauses the handshake once the server's chain has arrived and asks its receiver
    // whether to trust it. False: the socket's own evaluation decides.
    bool manualTrustEvaluation = false;
};

}  // namespace quenlet
