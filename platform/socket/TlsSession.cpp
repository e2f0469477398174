/*
 * Wraps an asio SSL stream for the client side of a handshake whose certificate check can pause
 * for the receiver's answer. `begin` builds a per-session context around the shared trust store,
 * installs `verifyChain` as the verify callback, sets the name or address to match and starts the
 * handshake. The callback records its verdict in `trust_`. With manual trust it asks the receiver
 * and makes OpenSSL suspend, so the step ends with an error that `handshakeEnded` turns into Wait
 * or Resume. `answer` sets `trust_`, and the owner calls `handshake` again, where the callback
 * returns the stored verdict.
 */
#include "platform/socket/TlsSession.h"

#include "platform/socket/AsyncTcpSocketError.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace quenlet {
namespace {

// Encodes each certificate as DER, in chain order; a null chain gives an empty list, and a
// certificate that fails to encode is left out.
std::vector<std::vector<std::uint8_t>> derChain(STACK_OF(X509) * chain) {
    std::vector<std::vector<std::uint8_t>> out;
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
        X509* cert = sk_X509_value(chain, i);
        // The call with a null buffer only measures; the second writes into the sized vector
        // through the cursor.
        const int length = i2d_X509(cert, nullptr);
        if (length <= 0) continue;
        std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
        unsigned char* cursor = der.data();
        i2d_X509(cert, &cursor);
        out.push_back(std::move(der));
    }
    return out;
}

}  // namespace

TlsSession::TlsSession(TlsSettings settings) : settings_(settings) {}

Status TlsSession::begin(asio::ip::tcp::socket& socket, const std::string& host,
                         const std::shared_ptr<X509_STORE>& store, AskTrust ask, Handler done) {
    host_ = host;
    ask_ = std::move(ask);
    try {
        // asio reports a failed context creation as a `std::system_error`, which becomes a status
        // here rather than escaping.
        context_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    } catch (const std::system_error& failure) {
        return AsyncTcpSocketError::fromErrorCode(failure.code());
    }
    // The shared store: loading a full bundle per connection would cost more than the handshake.
    SSL_CTX_set1_cert_store(context_->native_handle(), store.get());
    std::error_code ignored;
    context_->set_verify_mode(asio::ssl::verify_peer, ignored);
    // `this` goes in as the callback argument, so the session must outlive every handshake step.
    SSL_CTX_set_cert_verify_callback(context_->native_handle(), &TlsSession::verifyChain, this);
    stream_ = std::make_unique<Stream>(socket, *context_);

    SSL* ssl = stream_->native_handle();
    std::error_code notAnAddress;
    // A host that parses as an IP address is matched against the certificate's address entries;
    // anything else goes out as SNI and is matched as a DNS name.
    asio::ip::make_address(host_, notAnAddress);
    if (notAnAddress) {
        SSL_set_tlsext_host_name(ssl, host_.c_str());
        SSL_set1_host(ssl, host_.c_str());
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host_.c_str());
    }
    handshake(std::move(done));
    return {};
}

std::uint64_t TlsSession::bytesMoved() const {
    if (!stream_) return 0;
    const SSL* ssl = stream_->native_handle();
    BIO* in = SSL_get_rbio(ssl);
    BIO* out = SSL_get_wbio(ssl);
    // Counts what passed through the stream's read and write BIOs, so TLS framing and handshake
    // records count, not only application data.
    return (in ? BIO_number_read(in) : 0) + (out ? BIO_number_written(out) : 0);
}

void TlsSession::handshake(Handler done) {
    state_ = State::Handshaking;
    stream_->async_handshake(asio::ssl::stream_base::client, std::move(done));
}

StatusOr<TlsSession::Step> TlsSession::handshakeEnded(const std::error_code& ec) {
    if (ec == asio::ssl::error::unexpected_result && SSL_want_retry_verify(stream_->native_handle())) {
        // Paused for the trust question; the answer may already be here.
        if (trust_ != Trust::Asked) return Step::Resume;
        state_ = State::AwaitingTrust;
        return Step::Wait;
    }
    if (ec) {
        // After a refused trust, the failure is reported as a bad certificate with its reason
        // instead of the raw handshake error.
        return trust_ == Trust::No ? AsyncTcpSocketError::badCertificate(rejectionReason())
                                   : AsyncTcpSocketError::fromErrorCode(ec);
    }
    state_ = State::Secured;
    return Step::Secured;
}

bool TlsSession::answer(bool yes) {
    // An answer with no question outstanding, or a second answer, changes nothing.
    if (trust_ != Trust::Asked) return false;
    trust_ = yes ? Trust::Yes : Trust::No;
    // False while the handshake step is still running; `handshakeEnded` will then find the answer
    // and return Resume.
    return state_ == State::AwaitingTrust;
}

void TlsSession::shutdown(Handler done) {
    state_ = State::ShuttingDown;
    // Marking the peer's close_notify as received keeps the shutdown from waiting for one that a peer need
    // never send.
    SSL* ssl = stream_->native_handle();
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
    stream_->async_shutdown(std::move(done));
}

std::string TlsSession::rejectionReason() const {
    // An empty failure means the chain passed evaluation and the receiver refused it.
    const std::string reason = evaluationFailure_.empty() ? "rejected by the application" : evaluationFailure_;
    return reason + " (server \"" + host_ + "\")";
}

// Runs inside the handshake. Evaluates the chain once; with manual trust it then pauses the handshake until
// the receiver answers, and answers OpenSSL when the handshake resumes.
int TlsSession::verifyChain(X509_STORE_CTX* store, void* arg) { return static_cast<TlsSession*>(arg)->onVerify(store); }

int TlsSession::onVerify(X509_STORE_CTX* store) {
    // OpenSSL places the SSL object in the store context's ex data during verification.
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    // Only the first call evaluates; the call after resuming finds `trust_` set and goes straight
    // to the verdict.
    if (trust_ == Trust::Unasked) {
        const bool trusted = X509_verify_cert(store) > 0;
        evaluationError_ = trusted ? X509_V_OK : X509_STORE_CTX_get_error(store);
        if (!trusted) evaluationFailure_ = X509_verify_cert_error_string(evaluationError_);
        if (settings_.manualTrustEvaluation) {
            trust_ = Trust::Asked;
            ask_(SocketTrust(derChain(X509_STORE_CTX_get0_untrusted(store)), host_, trusted, evaluationFailure_));
        } else {
            trust_ = trusted ? Trust::Yes : Trust::No;
        }
    }
    switch (trust_) {
        case Trust::Asked:
            // OpenSSL suspends the handshake when the callback asks for a retry and reports success.
            SSL_set_retry_verify(ssl);
            return 1;
        case Trust::Yes: X509_STORE_CTX_set_error(store, X509_V_OK); return 1;
        default:
            // A refusal keeps the evaluation's own error when there was one, else marks it an
            // application rejection; returning 0 fails the handshake.
            X509_STORE_CTX_set_error(
                store, evaluationError_ != X509_V_OK ? evaluationError_ : X509_V_ERR_APPLICATION_VERIFICATION);
            return 0;
    }
}

}  // namespace quenlet
