/*
 * A scripted TCP and TLS peer for tests, running its own io_context on a private thread. Calls
 * from the test thread hop onto that thread through runOnPeer and block until the work is done, so
 * accepts, handshakes, reads and writes run only there. What tests read back, each connection's
 * received bytes, ending, handshake state and endpoints, is written under mutex_, and the wait
 * helpers check it under that lock while the main Queue keeps running. Connections are numbered in
 * the order they were accepted or connected, and that index names them in every other call.
 */
#include "LoopbackPeer.h"

#include "platform/foundation/Queue.h"

#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/write.hpp>

#include <array>
#include <deque>
#include <future>

namespace quenlet::test {

using asio::ip::tcp;

// Per-connection state, shared by the handlers of its pending operations; each holds a shared_ptr,
// so it lives while any is outstanding.
struct LoopbackPeer::Connection {
    explicit Connection(asio::io_context& context) : socket(context) {}

    tcp::socket socket;
    // Set only when the peer listens with TLS; it wraps `socket` by reference, so socket and
    // stream are one connection.
    std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
    // Each read takes at most 64 KiB, appended to `received`.
    std::array<char, 64 * 1024> buffer{};
    // Pending sends, written one at a time; `writing` is true while an async_write is outstanding.
    std::deque<std::string> outbox;
    bool writing = false;
    // Set for a TLS connection accepted while handshakes are held; releaseHandshake starts it.
    bool waitingForRelease = false;

    // Guarded by the peer's mutex.
    std::string received;
    // How the connection ended: "eof", an error message, or "handshake: " followed by one; empty
    // while open.
    std::string ending;
    bool handshaken = false;
    std::string serverName;
    tcp::endpoint remote;
    tcp::endpoint local;
};

LoopbackPeer::LoopbackPeer() {
    // The work guard keeps run from returning while nothing is pending, so posted tasks find a
    // running context until stop.
    thread_ = std::thread([this] {
        auto guard = asio::make_work_guard(context_);
        context_.run();
    });
}

LoopbackPeer::~LoopbackPeer() {
    // Closing acceptor and sockets on the peer thread ends their pending operations before the
    // context is stopped and the thread joined.
    runOnPeer([this] {
        std::error_code ignored;
        if (acceptor_) acceptor_->close(ignored);
        for (auto& connection : connections_) connection->socket.close(ignored);
    });
    context_.stop();
    thread_.join();
}

// Must not be called on the peer thread, where the posted task could not run while that thread
// waits for it. Capturing by reference holds because this frame waits until the task has run.
void LoopbackPeer::runOnPeer(std::function<void()> task) {
    std::promise<void> done;
    asio::post(context_, [&] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

// Port 0 lets the system pick; the acceptor is built on the caller's thread, but accepting is
// armed on the peer thread. Returns the chosen port.
std::uint16_t LoopbackPeer::listen(const std::string& address) {
    const tcp::endpoint endpoint(asio::ip::make_address(address), 0);
    acceptor_ = std::make_unique<tcp::acceptor>(context_, endpoint);
    runOnPeer([this] { acceptNext(); });
    return acceptor_->local_endpoint().port();
}

// Loads a PEM chain and key; tls_ is set before listen so every connection accepted afterwards is
// wrapped in TLS. With holdHandshake, accepted TLS connections wait for releaseHandshake.
std::uint16_t LoopbackPeer::listenTls(const TlsIdentity& identity, const std::string& address, bool holdHandshake) {
    tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    tls_->use_certificate_chain_file(identity.certificateChain.string());
    tls_->use_private_key_file(identity.privateKey.string(), asio::ssl::context::pem);
    holdHandshake_ = holdHandshake;
    return listen(address);
}

// Clears the hold first so later accepts start at once, then starts each waiting connection.
void LoopbackPeer::releaseHandshake() {
    runOnPeer([this] {
        holdHandshake_ = false;
        for (auto& connection : connections_) {
            if (connection->waitingForRelease) {
                connection->waitingForRelease = false;
                start(connection);
            }
        }
    });
}

// reading_ is consulted when a connection starts, so it affects only connections started
// afterwards; startReading arms reads on one already started.
void LoopbackPeer::setReading(bool reading) {
    runOnPeer([this, reading] { reading_ = reading; });
}

void LoopbackPeer::startReading(std::size_t index) {
    auto connection = at(index);
    if (connection) runOnPeer([this, connection] { readNext(connection); });
}

// An error, such as the acceptor being closed, ends the accept chain; otherwise the next accept is
// armed after each connection.
void LoopbackPeer::acceptNext() {
    auto connection = std::make_shared<Connection>(context_);
    acceptor_->async_accept(connection->socket, [this, connection](const std::error_code& ec) {
        if (ec) return;
        {
            // Endpoints are stored under the lock, so they are readable as soon as the connection
            // is counted.
            std::lock_guard lock(mutex_);
            std::error_code ignored;
            connection->remote = connection->socket.remote_endpoint(ignored);
            connection->local = connection->socket.local_endpoint(ignored);
            if (tls_) connection->tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(connection->socket, *tls_);
            connections_.push_back(connection);
        }
        if (holdHandshake_ && connection->tls) {
            connection->waitingForRelease = true;
        } else {
            start(connection);
        }
        acceptNext();
    });
}

// Connects synchronously from the caller's thread; returns -1 on failure, otherwise the
// connection's index. Its tls member stays empty, so it is always plain TCP.
int LoopbackPeer::connect(const tcp::endpoint& to) {
    auto connection = std::make_shared<Connection>(context_);
    std::error_code ec;
    connection->socket.connect(to, ec);
    if (ec) return -1;
    int index = 0;
    {
        std::lock_guard lock(mutex_);
        connection->remote = connection->socket.remote_endpoint(ec);
        connection->local = connection->socket.local_endpoint(ec);
        connections_.push_back(connection);
        index = static_cast<int>(connections_.size()) - 1;
    }
    runOnPeer([this, connection] { start(connection); });
    return index;
}

// A plain connection goes straight to reading if reading_ is set. A TLS one first completes a
// server-side handshake; a failure becomes the ending, and on success the SNI name the client
// sent, or an empty string, is stored.
void LoopbackPeer::start(const std::shared_ptr<Connection>& connection) {
    if (!connection->tls) {
        if (reading_) readNext(connection);
        return;
    }
    connection->tls->async_handshake(asio::ssl::stream_base::server, [this, connection](const std::error_code& ec) {
        if (ec) return finish(connection, "handshake: " + ec.message());
        const char* sni = SSL_get_servername(connection->tls->native_handle(), TLSEXT_NAMETYPE_host_name);
        {
            std::lock_guard lock(mutex_);
            connection->handshaken = true;
            connection->serverName = sni ? sni : "";
        }
        if (reading_) readNext(connection);
    });
}

// Each completed read appends under the lock and re-arms, so reading continues until an error; an
// orderly close is recorded as "eof".
void LoopbackPeer::readNext(const std::shared_ptr<Connection>& connection) {
    auto done = [this, connection](const std::error_code& ec, std::size_t n) {
        if (ec) return finish(connection, ec == asio::error::eof ? "eof" : ec.message());
        {
            std::lock_guard lock(mutex_);
            connection->received.append(connection->buffer.data(), n);
        }
        readNext(connection);
    };
    if (connection->tls) {
        connection->tls->async_read_some(asio::buffer(connection->buffer), std::move(done));
    } else {
        connection->socket.async_read_some(asio::buffer(connection->buffer), std::move(done));
    }
}

// Only the first ending is kept, so a later error never replaces, say, "eof".
void LoopbackPeer::finish(const std::shared_ptr<Connection>& connection, const std::string& how) {
    {
        std::lock_guard lock(mutex_);
        if (connection->ending.empty()) connection->ending = how;
    }
}

// nullptr for an index past the end; callers treat that as nothing to do.
std::shared_ptr<LoopbackPeer::Connection> LoopbackPeer::at(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return index < connections_.size() ? connections_[index] : nullptr;
}

bool LoopbackPeer::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    // The main queue keeps running meanwhile: the sockets under test report and get answers there.
    return Queue::runMainUntil(
        [&] {
            // The predicate runs under mutex_, so the waitFor lambdas below read connections_
            // without locking themselves.
            std::lock_guard lock(mutex_);
            return done();
        },
        timeout);
}

std::size_t LoopbackPeer::connectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

bool LoopbackPeer::waitForConnections(std::size_t count, std::chrono::milliseconds timeout) {
    return waitUntil([&] { return connections_.size() >= count; }, timeout);
}

bool LoopbackPeer::waitForBytes(std::size_t index, std::size_t count, std::chrono::milliseconds timeout) {
    return waitUntil([&] { return index < connections_.size() && connections_[index]->received.size() >= count; },
                     timeout);
}

bool LoopbackPeer::waitForEnd(std::size_t index, std::chrono::milliseconds timeout) {
    return waitUntil([&] { return index < connections_.size() && !connections_[index]->ending.empty(); }, timeout);
}

std::string LoopbackPeer::received(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return index < connections_.size() ? connections_[index]->received : std::string();
}

std::string LoopbackPeer::ending(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return index < connections_.size() ? connections_[index]->ending : std::string();
}

bool LoopbackPeer::handshakeDone(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return index < connections_.size() && connections_[index]->handshaken;
}

std::string LoopbackPeer::serverName(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return index < connections_.size() ? connections_[index]->serverName : std::string();
}

// Unlike the other getters, a bad index throws std::out_of_range from the vector's at().
tcp::endpoint LoopbackPeer::remoteEndpoint(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return connections_.at(index)->remote;
}

tcp::endpoint LoopbackPeer::localEndpoint(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return connections_.at(index)->local;
}

// The bytes are moved into the task; a write is started only when none is in flight, so a stream
// never has two async_writes at once.
void LoopbackPeer::send(std::size_t index, std::string bytes) {
    auto connection = at(index);
    if (!connection) return;
    runOnPeer([this, connection, bytes = std::move(bytes)]() mutable {
        connection->outbox.push_back(std::move(bytes));
        if (!connection->writing) writeNext(connection);
    });
}

// Writes the front of the outbox and pops it once done; on error every queued send is dropped and
// the chain stops with `writing` false.
void LoopbackPeer::writeNext(const std::shared_ptr<Connection>& connection) {
    if (connection->outbox.empty()) {
        connection->writing = false;
        return;
    }
    connection->writing = true;
    auto done = [this, connection](const std::error_code& ec, std::size_t) {
        connection->outbox.pop_front();
        if (ec) connection->outbox.clear();
        writeNext(connection);
    };
    if (connection->tls) {
        asio::async_write(*connection->tls, asio::buffer(connection->outbox.front()), std::move(done));
    } else {
        asio::async_write(connection->socket, asio::buffer(connection->outbox.front()), std::move(done));
    }
}

// A half close: the peer stops sending but keeps reading, so the other side's data and end are
// still recorded.
void LoopbackPeer::close(std::size_t index) {
    auto connection = at(index);
    if (!connection) return;
    runOnPeer([connection] {
        std::error_code ignored;
        if (connection->tls) {
            // close_notify goes out; the TCP side closes once the other end has gone.
            connection->tls->async_shutdown([connection](const std::error_code&) {
                std::error_code ignored;
                connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
            });
        } else {
            connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
        }
    });
}

// Sends a TCP FIN even on a TLS connection, with no close_notify first, so the client sees its TLS
// stream end abruptly.
void LoopbackPeer::closeTransport(std::size_t index) {
    auto connection = at(index);
    if (!connection) return;
    runOnPeer([connection] {
        std::error_code ignored;
        connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
    });
}

// Linger on with a zero time makes close send a reset instead of a FIN.
void LoopbackPeer::reset(std::size_t index) {
    auto connection = at(index);
    if (!connection) return;
    runOnPeer([connection] {
        std::error_code ignored;
        connection->socket.set_option(asio::socket_base::linger(true, 0), ignored);
        connection->socket.close(ignored);
    });
}

}  // namespace quenlet::test
