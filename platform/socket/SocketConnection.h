#pragma once

#include "platform/foundation/Error.h"
#include "platform/socket/AsyncTcpSocketDelegate.h"
#include "platform/socket/LingeringClose.h"
#include "platform/socket/SocketTrust.h"
#include "platform/socket/SocketWriteQueue.h"
#include "platform/socket/TlsSettings.h"

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenlet {

class TlsSession;

// One connection's traffic: the reading switch, the queued writes, the pumps that move them, the TLS session
// placed between them, the close of `end` and its lingering tail. It reports to its owner, which turns the
// outcomes into the delegate's reports and decides how the connection closes. Every asynchronous step
// holds the owner, so the owner (and with it this connection, one of its members) lives while work is
// under way. Runs on the socket's loop only.
class SocketConnection {
public:
    // Open and Ending carry traffic once a connected socket is attached; Ending refuses new work and, when
    // the last queued write is out, sends the FIN and hands the socket to the tail (see LingeringClose),
    // which tells the owner the connection ended once the peer has taken every byte, or with an error when
    // it stopped taking them. Only the owner's `close` makes it Closed.
    enum class State { Open, Ending, Closed };
    // How the owner is to close: at once, or after `end`, leaving the tail to finish by itself.
    enum class Close { Now, Lingering };

    class Owner {
    public:
        // A block read; reading waits until this returns.
        virtual void connectionDidRead(std::vector<std::uint8_t> data) = 0;
        virtual void connectionDidWrite(long tag) = 0;
        virtual void connectionDidReceiveTrust(SocketTrust question,
                                               AsyncTcpSocketDelegate::TrustCompletion answer) = 0;
        virtual void connectionDidSecure() = 0;
        // The connection is over; the owner closes it (see `close`) and reports.
        virtual void connectionDidEnd(std::optional<Error> error, Close how) = 0;

    protected:
        ~Owner() = default;
    };

    SocketConnection();
    explicit SocketConnection(asio::ip::tcp::socket connected);
    ~SocketConnection();
    SocketConnection(const SocketConnection&) = delete;
    SocketConnection& operator=(const SocketConnection&) = delete;

    // Set once, before any work reaches the executor.
    void setOwner(std::weak_ptr<Owner> owner) { owner_ = std::move(owner); }
    // The connected socket, once the dial is done.
    void attach(asio::ip::tcp::socket connected);

    bool acceptsWork() const { return state_ == State::Open; }
    asio::ip::tcp::socket& socket() { return socket_; }
    bool draining() const { return lingering_.draining(); }
    bool reading() const { return reading_; }

    // Requests of the owner.
    void startTls(const TlsSettings& settings, std::string host);
    // Turns reading on or off. Off, no block is delivered; a block already read waits until it is on again.
    void setReading(bool on);
    void write(std::vector<std::uint8_t> data, long tag);
    void end();
    // Moves everything that can move: the TLS handshake once the plain writes ahead of it are out, then reads
    // and writes; an `end` whose writes have all gone out closes.
    void advance();
    // Reports the writes that went out whole and are not reported yet, in order.
    void reportWritten();
    // The owner's decision that the connection is over: drops the queued work (writes out and not yet
    // reported stay for `reportWritten`); `Now` closes the socket, cutting the tail of `end` if it runs.
    void close(Close how);

private:
    // Big enough for the usual small message, which then costs one receive.
    static constexpr std::size_t kSmallReadSize = 256;

    std::shared_ptr<Owner> owner() const { return owner_.lock(); }
    void kick();
    // Closed by the owner, or handed to the tail of `end`: what is still under way only ends.
    bool stopped() const { return state_ == State::Closed || lingering_.draining(); }
    bool linked() const { return !stopped() && socket_.is_open(); }
    bool plainTurn(std::size_t aheadOfTls) const { return !tls_ || aheadOfTls > 0; }
    bool secured() const;
    bool shuttingDown() const;
    void fail(std::optional<Error> error) const;

    void pumpReads();
    bool readOn(std::vector<std::uint8_t>& data, std::error_code& ec);
    void onRead(const std::error_code& ec, std::vector<std::uint8_t> data);
    void deliver(std::vector<std::uint8_t> data);
    void pumpWrites();
    void onWrite(const std::error_code& ec, bool plain, std::size_t count);
    void completeWrites(std::size_t count, bool plain, bool inTurnOfItsOwn);
    void watchEnding();
    void finishEnding();
    void closeGracefully();

    void maybeStartHandshake();
    void startHandshake(const std::shared_ptr<X509_STORE>& store);
    std::function<void(const std::error_code&)> handshakeStep();
    void onHandshake(const std::error_code& ec);
    void ask(SocketTrust question);
    void onTrustAnswer(bool yes);

    const asio::any_io_executor executor_;
    std::weak_ptr<Owner> owner_;
    State state_ = State::Open;
    bool readInFlight_ = false;   // a wait for bytes, or a TLS read, is under way
    bool streaming_ = false;      // the last block filled the large buffer
    bool reading_ = false;        // the switch; see setReading
    bool advancePosted_ = false;  // the connection's next turn is queued

    asio::ip::tcp::socket socket_;
    LingeringClose lingering_{executor_, socket_};

    std::unique_ptr<TlsSession> tls_;  // made by `startTls`; its address is OpenSSL's verify argument
    std::string host_;
    std::size_t writesBeforeTls_ = 0;

    std::vector<std::uint8_t> readBuffer_;
    std::vector<std::uint8_t> held_;  // a block read while reading was turned off
    std::array<std::uint8_t, kSmallReadSize> small_{};
    SocketWriteQueue writes_;
    std::uint64_t handedBytes_ = 0;  // the bytes of writes handed to the kernel (or to TLS) so far
};

}  // namespace quenlet
