#pragma once

// asio picks its aligned allocator by whether <cstdlib> was seen first; every file must agree.
#include <cstdlib>

#include "platform/foundation/Error.h"
#include "platform/socket/AsyncTcpSocketDelegate.h"
#include "platform/socket/LingeringClose.h"
#include "platform/socket/SocketReadQueue.h"
#include "platform/socket/SocketTrust.h"
#include "platform/socket/SocketWriteQueue.h"
#include "platform/socket/TlsSettings.h"

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenlet {

class TlsSession;

// One connection's traffic: the queued reads and writes, the pumps that move them, the TLS session placed
// between them, the close of `end` and its lingering tail. It reports to its owner, which turns the
// outcomes into the delegate's reports and decides how the connection closes. Every asynchronous step
// holds the owner, so the owner (and with it this connection, one of its members) lives while work is
// under way. Runs on the socket's executor only.
class SocketConnection {
public:
    // Open and Ending carry traffic once a connected socket is attached; Ending refuses new work and closes
    // when the last queued write is out: it sends the FIN, and the tail (see LingeringClose) tells the owner
    // the connection ended once the peer has taken every byte, or with an error when it stopped taking them.
    enum class State { Open, Ending, Closed };
    // The next read starts only once the delegate has returned from the report of the previous block.
    enum class ReadPump { Idle, Reading, Delivering };
    enum class WritePump { Idle, Sending };
    // How the owner is to close: at once, or after `end` with the connection lingering for the peer's close.
    enum class Close { Now, Lingering };

    class Owner {
    public:
        // A block for the oldest read. `delivered` is to be called once the delegate has returned.
        virtual void connectionDidRead(std::vector<std::uint8_t> data, long tag, std::function<void()> delivered) = 0;
        virtual void connectionDidWrite(long tag) = 0;
        virtual void connectionDidReceiveTrust(SocketTrust question,
                                               AsyncTcpSocketDelegate::TrustCompletion answer) = 0;
        virtual void connectionDidSecure() = 0;
        // The connection is over; the owner closes it (see `close`) and reports.
        virtual void connectionDidEnd(std::optional<Error> error, Close how) = 0;

    protected:
        ~Owner() = default;
    };

    // A main-loop connection is driven from requests made inline on the main thread, so it moves on from
    // turns of its own; a strand connection moves on at once.
    SocketConnection(asio::any_io_executor executor, bool onMainLoop);
    SocketConnection(asio::any_io_executor executor, bool onMainLoop, asio::ip::tcp::socket connected);
    ~SocketConnection();
    SocketConnection(const SocketConnection&) = delete;
    SocketConnection& operator=(const SocketConnection&) = delete;

    // Set once, before any work reaches the executor.
    void setOwner(std::weak_ptr<Owner> owner) { owner_ = std::move(owner); }
    // The connected socket, once the dial is done.
    void attach(asio::ip::tcp::socket connected);

    State state() const { return state_; }
    bool acceptsWork() const { return state_ == State::Open; }
    asio::ip::tcp::socket& socket() { return socket_; }
    bool draining() const { return lingering_.draining(); }
    const SocketReadQueue& reads() const { return reads_; }

    // Requests of the owner.
    void startTls(const TlsSettings& settings, std::string host);
    void read(long tag);
    void write(std::vector<std::uint8_t> data, long tag);
    void end();
    // Moves everything that can move: the TLS handshake once the plain work ahead of it is done, then reads
    // and writes; an `end` whose writes have all gone out closes.
    void advance();
    // Reports the writes that went out whole and are not reported yet, in order.
    void reportWritten();
    // Closes the socket (or starts its lingering tail) and drops the queued work; writes out and not yet
    // reported stay for `reportWritten`. The tail of a closed connection is cut by a close `Now`.
    void close(Close how);

private:
    struct TrustAnswer;

    std::shared_ptr<Owner> owner() const { return owner_.lock(); }
    void kick();
    bool linked() const { return state_ != State::Closed && socket_.is_open(); }
    bool plainTurn(std::size_t aheadOfTls) const { return !tls_ || aheadOfTls > 0; }
    bool secured() const;
    bool shuttingDown() const;
    void fail(std::optional<Error> error) const;

    void pumpReads();
    bool readNow();
    void onRead(const std::error_code& ec, std::vector<std::uint8_t> data, bool plain);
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
    const bool onMainLoop_;
    std::weak_ptr<Owner> owner_;
    State state_ = State::Open;
    ReadPump readPump_ = ReadPump::Idle;
    WritePump writePump_ = WritePump::Idle;
    bool advancePosted_ = false;  // a main-loop connection's next turn is queued

    asio::ip::tcp::socket socket_;
    LingeringClose lingering_{executor_, socket_};

    std::unique_ptr<TlsSession> tls_;  // made by `startTls`; its address is OpenSSL's verify argument
    std::string host_;
    std::uint64_t readsBeforeTls_ = 0;
    std::size_t writesBeforeTls_ = 0;

    SocketReadQueue reads_;
    std::vector<std::uint8_t> readBuffer_;
    SocketWriteQueue writes_;
    std::uint64_t handedBytes_ = 0;  // the bytes of writes handed to the kernel (or to TLS) so far
};

}  // namespace quenlet
