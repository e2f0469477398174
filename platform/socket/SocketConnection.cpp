#include "platform/socket/SocketConnection.h"

#include "platform/foundation/Queue.h"
#include "platform/socket/SocketLoop.h"
#include "platform/socket/AsyncTcpSocketError.h"
#include "platform/socket/TlsSession.h"
#include "platform/socket/TrustAnswer.h"
#include "platform/socket/TrustStore.h"

#include <asio/write.hpp>

namespace quenlet {
namespace {

using tcp = asio::ip::tcp;

// One read block; reused for every read of a connection.
constexpr std::size_t kReadBufferSize = std::size_t{64} * 1024;

}  // namespace

SocketConnection::SocketConnection() : SocketConnection(tcp::socket(SocketLoop::executor())) {}

SocketConnection::SocketConnection(tcp::socket connected)
    : executor_(SocketLoop::executor()), socket_(std::move(connected)) {}

SocketConnection::~SocketConnection() = default;

void SocketConnection::attach(tcp::socket connected) { socket_ = std::move(connected); }

bool SocketConnection::secured() const { return tls_ && tls_->secured(); }

bool SocketConnection::shuttingDown() const { return tls_ && tls_->state() == TlsSession::State::ShuttingDown; }

void SocketConnection::fail(std::optional<Error> error) const {
    if (const auto target = owner()) target->connectionDidEnd(std::move(error), Close::Now);
}

void SocketConnection::startTls(const TlsSettings& settings, std::string host) {
    if (tls_) return;
    tls_ = std::make_unique<TlsSession>(settings);
    host_ = std::move(host);
    writesBeforeTls_ = writes_.size();
    kick();
}

void SocketConnection::setReading(bool on) {
    reading_ = on;
    if (on) kick();
}

void SocketConnection::write(std::vector<std::uint8_t> data, long tag) {
    switch (writes_.push(std::move(data), tag)) {
        case SocketWriteQueue::Push::Queued: return pumpWrites();
        case SocketWriteQueue::Push::OverQueueBound:
            return fail(AsyncTcpSocketError::sendQueueFull(writes_.maxQueuedBytes()));
        case SocketWriteQueue::Push::OverProcessBound:
            return fail(AsyncTcpSocketError::processSendQueueFull(SocketWriteQueue::processBound()));
    }
}

void SocketConnection::end() {
    state_ = State::Ending;
    kick();
}

// The connection takes requests inline, often from inside one of its own reports, so it moves on from a turn
// of its own: the owner is never called back from inside its own call. One turn serves every request made
// before it runs, so an echoed block (its report, the write made from inside it) costs one post.
void SocketConnection::kick() {
    if (advancePosted_) return;
    advancePosted_ = true;
    SocketLoop::post(executor_, [this, keep = owner()] {
        advancePosted_ = false;
        advance();
    });
}

void SocketConnection::advance() {
    if (stopped()) return;
    reportWritten();
    if (stopped()) return;
    if (state_ == State::Ending) {
        watchEnding();
        if (writes_.empty()) return finishEnding();
    }
    maybeStartHandshake();
    pumpReads();
    pumpWrites();
}

void SocketConnection::pumpReads() {
    // The next read waits until the owner has returned from the report of the previous block, so a slow
    // receiver holds reading back and the peer's data waits in the kernel, not here. Once TLS is asked for,
    // reads wait for the handshake.
    if (!linked() || !reading_ || readInFlight_ || shuttingDown()) return;
    if (tls_ && !secured()) return;
    if (!held_.empty()) return deliver(std::exchange(held_, {}));
    readInFlight_ = true;
    if (!tls_) {
        // A peer that fills whole blocks is read on at once, into this thread's large buffer.
        std::error_code ec;
        if (std::vector<std::uint8_t> data; streaming_ && readOn(data, ec)) return onRead(ec, std::move(data));
        // Otherwise a receive into the connection's small buffer: it tries at once, and when nothing is there
        // it waits on the reactor's standing registration, which costs no system call to arm. A block that
        // fills it is read on, so an idle connection holds no large buffer of its own.
        socket_.async_receive(asio::buffer(small_), [this, keep = owner()](std::error_code ec, std::size_t n) {
            std::vector<std::uint8_t> data(small_.begin(), small_.begin() + static_cast<std::ptrdiff_t>(n));
            // What is not there yet, or an error, comes with the next receive.
            if (std::error_code more; !ec && n == small_.size()) readOn(data, more);
            onRead(ec, std::move(data));
        });
        return;
    }
    // TLS may hold decrypted bytes already, so it reads through its stream into the connection's buffer.
    if (readBuffer_.empty()) readBuffer_.resize(kReadBufferSize);
    tls_->stream().async_read_some(asio::buffer(readBuffer_),
                                   [this, keep = owner()](const std::error_code& ec, std::size_t n) {
                                       const auto end = readBuffer_.begin() + static_cast<std::ptrdiff_t>(n);
                                       onRead(ec, std::vector<std::uint8_t>(readBuffer_.begin(), end));
                                   });
}

// Appends what is there now, read without waiting into this thread's buffer, up to one whole block. False
// when nothing was there.
bool SocketConnection::readOn(std::vector<std::uint8_t>& data, std::error_code& ec) {
    thread_local std::vector<std::uint8_t> buffer(kReadBufferSize);
    // Asked once per socket: setting the mode is a system call every time. Blocking, the receive would wait.
    if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
    const std::size_t n = ec ? 0 : socket_.receive(asio::buffer(buffer, kReadBufferSize - data.size()), 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
    data.insert(data.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    return true;
}

void SocketConnection::onRead(const std::error_code& ec, std::vector<std::uint8_t> data) {
    readInFlight_ = false;
    streaming_ = data.size() == kReadBufferSize;
    if (stopped()) return;
    // A plain receive cancelled for the TLS handshake: reading goes on through TLS once it is secured.
    if (ec == asio::error::operation_aborted && tls_) return;
    // A read ended by our own shutdown is part of a close that was asked for.
    if (ec) return fail(shuttingDown() ? std::nullopt : std::optional(AsyncTcpSocketError::fromErrorCode(ec)));
    // Once the last write of `end` is out, what the peer sends is dropped, over TLS as over plain TCP.
    if (shuttingDown()) return;
    // A read cannot be taken back: turned off meanwhile, its block waits for the switch.
    if (!reading_) {
        held_ = std::move(data);
        return;
    }
    deliver(std::move(data));
}

// Hands a block to the owner. The next read starts from a fresh turn of the loop, never from inside this
// one: a peer that keeps data coming must not deepen the stack, and other sockets get their turn in between.
// Nothing the owner calls meanwhile starts a read inline.
void SocketConnection::deliver(std::vector<std::uint8_t> data) {
    if (const auto target = owner()) target->connectionDidRead(std::move(data));
    kick();
}

// Sends the queued writes that are ready in one gathered send (bounded), so many small writes do not cost
// a system call each; every write is still reported on its own, in order, once it is out whole.
void SocketConnection::pumpWrites() {
    if (!linked() || writes_.sending() || writes_.empty()) return;
    const bool plain = plainTurn(writesBeforeTls_);
    if (!plain && !secured()) return;
    const std::size_t bytes = plain && tls_ ? writes_.gather(writesBeforeTls_) : writes_.gather();
    const std::size_t count = writes_.gatheredCount();
    if (plain) {
        if (writes_.sendNow(socket_, bytes)) {
            handedBytes_ += bytes;
            return completeWrites(count, plain, /*inTurnOfItsOwn=*/false);
        }
        handedBytes_ += bytes - asio::buffer_size(writes_.gathered());
    }
    auto done = [this, keep = owner(), plain, count](const std::error_code& ec, std::size_t) {
        onWrite(ec, plain, count);
    };
    // Counts what goes out as it goes, so the wait of `end` sees a send that takes long still move.
    auto counted = [this, from = handedBytes_](const std::error_code& ec, std::size_t sent) {
        handedBytes_ = from + sent;
        return asio::transfer_all()(ec, sent);
    };
    if (plain) {
        asio::async_write(socket_, writes_.gathered(), counted, std::move(done));
    } else {
        asio::async_write(tls_->stream(), writes_.gathered(), counted, std::move(done));
    }
}

void SocketConnection::onWrite(const std::error_code& ec, bool plain, std::size_t count) {
    if (stopped()) return;
    if (ec) return fail(AsyncTcpSocketError::fromErrorCode(ec));
    completeWrites(count, plain, /*inTurnOfItsOwn=*/true);
}

// The first `count` writes went out whole. Their reports wait in the queue until they are made, in order; a
// close made before then still makes them, ahead of the disconnection. Outside a turn of its own (a send
// that went at once, inside the owner's request) the connection reports from its next turn.
void SocketConnection::completeWrites(std::size_t count, bool plain, bool inTurnOfItsOwn) {
    writes_.complete(count);
    if (plain && tls_) writesBeforeTls_ -= count;
    if (inTurnOfItsOwn) {
        reportWritten();
        return advance();
    }
    kick();
}

void SocketConnection::reportWritten() {
    const auto target = owner();
    while (const auto written = writes_.takeWritten()) {
        if (target) target->connectionDidWrite(*written);
    }
}

// Once `end` has writes to send, the peer must keep taking bytes, and a TLS handshake ahead of them must
// move: a peer that never answers it would hold the writes for ever. A handshake that waits on this side,
// for the receiver's trust answer say, is not the peer's doing.
void SocketConnection::watchEnding() {
    if (lingering_.watching() || !linked()) return;
    LingeringClose::Progress progress{
        .moved = [this] { return handedBytes_ + (tls_ ? tls_->bytesMoved() : 0); },
        .held = [this] { return writes_.queuedBytes(); },
        .waitingHere = [this] { return tls_ && tls_->waitingHere(); },
    };
    lingering_.watch(owner(), std::move(progress), [this](std::optional<Error> error) { fail(std::move(error)); });
}

void SocketConnection::finishEnding() {
    if (shuttingDown()) return;
    if (!secured()) return closeGracefully();
    // Send close_notify, then close.
    tls_->shutdown([this, keep = owner()](const std::error_code&) { closeGracefully(); });
}

// The close of `end`: everything written is followed by a FIN. The connection carries nothing more (the
// tail takes the socket over), and the tail waits for the peer to take every byte before the owner hears
// that it ended: the bytes are only delivered once the peer has them, and a close before then would lose
// them to a reset.
void SocketConnection::closeGracefully() {
    if (!linked()) return fail(std::nullopt);
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    reading_ = false;
    lingering_.flush(owner(), [this](std::optional<Error> error) {
        const auto how = error ? Close::Now : Close::Lingering;
        if (const auto target = owner()) target->connectionDidEnd(std::move(error), how);
    });
}

void SocketConnection::close(Close how) {
    state_ = State::Closed;
    reading_ = false;
    held_.clear();
    writes_.clear();
    if (how == Close::Now) lingering_.cut();
}

// --- TLS ---

void SocketConnection::maybeStartHandshake() {
    if (!tls_ || tls_->state() != TlsSession::State::None || !linked()) return;
    if (writesBeforeTls_ > 0) return;
    // Loading the store reads files; that happens on the pool, so the loop never waits for the disk.
    tls_->loadingTrustStore();
    SocketLoop::post(Queue::pool(), [this, weak = owner_] {
        auto store = TrustStore::current();
        auto keep = weak.lock();
        if (!keep) return;
        SocketLoop::post(executor_, [this, keep = std::move(keep), store = std::move(store)] {
            if (linked()) startHandshake(store);
        });
    });
}

void SocketConnection::startHandshake(const std::shared_ptr<X509_STORE>& store) {
    // A plain receive still waiting must not take the peer's handshake bytes. Nothing else waits on the
    // socket now: the plain writes are out, and TLS traffic waits for the handshake.
    std::error_code ignored;
    if (readInFlight_) socket_.cancel(ignored);
    // Held weakly: the question is asked from inside this connection's own handshake.
    auto ask = [this, weak = owner_](SocketTrust question) {
        if (const auto keep = weak.lock()) this->ask(std::move(question));
    };
    if (auto status = tls_->begin(socket_, host_, store, std::move(ask), handshakeStep()); !status.ok())
        fail(status.error());
}

std::function<void(const std::error_code&)> SocketConnection::handshakeStep() {
    return [this, keep = owner()](const std::error_code& ec) { onHandshake(ec); };
}

void SocketConnection::onHandshake(const std::error_code& ec) {
    if (stopped()) return;
    const auto next = tls_->handshakeEnded(ec);
    if (!next.ok()) return fail(next.status().error());
    switch (*next) {
        case TlsSession::Step::Wait: return;
        case TlsSession::Step::Resume: return tls_->handshake(handshakeStep());
        case TlsSession::Step::Secured: break;
    }
    if (const auto target = owner()) target->connectionDidSecure();
    advance();
}

void SocketConnection::ask(SocketTrust question) {
    // The owner keeps the connection, one of its members, alive until the answer is taken.
    auto answer = std::make_shared<TrustAnswer>(executor_, [this, weak = owner_](bool yes) {
        if (const auto keep = weak.lock()) onTrustAnswer(yes);
    });
    AsyncTcpSocketDelegate::TrustCompletion completion = [answer](bool yes) { answer->give(yes); };
    // Asked from a turn of its own: this runs inside OpenSSL's verify callback, which a receiver that closes
    // the socket from its report must not be inside of.
    SocketLoop::post(executor_, [this, keep = owner(), question = std::move(question),
                                 completion = std::move(completion)]() mutable {
        if (stopped() || !keep) return;
        keep->connectionDidReceiveTrust(std::move(question), std::move(completion));
    });
}

void SocketConnection::onTrustAnswer(bool yes) {
    if (stopped() || !tls_) return;
    if (tls_->answer(yes)) tls_->handshake(handshakeStep());
}

}  // namespace quenlet
