#pragma once

#include "platform/foundation/Status.h"
#include "platform/foundation/StatusOr.h"
#include "platform/socket/SocketTrust.h"
#include "platform/socket/TlsSettings.h"

#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace quenlet {

// The client side of TLS over a connected socket: the handshake, the trust question with its answer, and
// the close_notify at the end. It holds no reference to its owner: the owner passes a handler that keeps
// the connection alive to each operation, and is told through the return values what comes next. Runs on
// the socket's executor only.
class TlsSession {
public:
    // LoadingTrustStore: a main-loop socket fetches the store off the loop before the handshake begins.
    enum class State { None, LoadingTrustStore, Handshaking, AwaitingTrust, Secured, ShuttingDown };
    // What the end of one handshake step asks of the owner.
    enum class Step { Wait, Resume, Secured };
    using Handler = std::function<void(const std::error_code&)>;
    // Puts the trust question to the receiver; the answer comes back through `answer`.
    using AskTrust = std::function<void(SocketTrust)>;
    using Stream = asio::ssl::stream<asio::ip::tcp::socket&>;

    explicit TlsSession(TlsSettings settings);
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    State state() const { return state_; }
    // True once the handshake has succeeded, also while shutting down.
    bool secured() const { return state_ == State::Secured || state_ == State::ShuttingDown; }
    Stream& stream() { return *stream_; }
    // The bytes the session has taken from the peer and given it so far; a handshake that moves raises it.
    std::uint64_t bytesMoved() const;
    // The handshake waits on this side: for the trust store, or for the receiver's trust answer.
    bool waitingHere() const { return state_ == State::LoadingTrustStore || state_ == State::AwaitingTrust; }

    // The handshake waits for the trust store, which is being loaded elsewhere.
    void loadingTrustStore() { state_ = State::LoadingTrustStore; }

    // Sets up the client over `socket` for `host` (a name goes out as SNI and is checked against the chain;
    // an address is checked as one) and starts the handshake. An error when no context can be made.
    Status begin(asio::ip::tcp::socket& socket, const std::string& host, const std::shared_ptr<X509_STORE>& store,
                 AskTrust ask, Handler done);
    // Starts (or resumes) the handshake; `done` ends the step.
    void handshake(Handler done);
    // Takes the result of a handshake step: what comes next, or the error that ends the connection.
    StatusOr<Step> handshakeEnded(const std::error_code& ec);
    // The receiver's answer. True when the handshake, paused for it, is to resume now.
    bool answer(bool yes);
    // Sends close_notify; `done` follows whether or not it went out.
    void shutdown(Handler done);

private:
    enum class Trust { Unasked, Asked, Yes, No };

    static int verifyChain(X509_STORE_CTX* store, void* arg);
    int onVerify(X509_STORE_CTX* store);
    std::string rejectionReason() const;

    TlsSettings settings_;
    State state_ = State::None;
    std::string host_;
    AskTrust ask_;
    std::unique_ptr<asio::ssl::context> context_;
    std::unique_ptr<Stream> stream_;
    Trust trust_ = Trust::Unasked;
    int evaluationError_ = X509_V_OK;
    std::string evaluationFailure_;
};

}  // namespace quenlet
