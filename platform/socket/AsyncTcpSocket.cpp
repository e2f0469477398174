#include "platform/socket/AsyncTcpSocket.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/Queue.h"
#include "platform/socket/AsyncTcpSocketDelegate.h"
#include "platform/socket/AsyncTcpSocketError.h"
#include "platform/socket/InterfaceResolver.h"
#include "platform/socket/LingeringClose.h"
#include "platform/socket/SocketReadQueue.h"
#include "platform/socket/SocketTrust.h"
#include "platform/socket/SocketWriteQueue.h"
#include "platform/socket/TcpDialer.h"
#include "platform/socket/TcpListener.h"
#include "platform/socket/TlsSession.h"
#include "platform/socket/TrustStore.h"

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <future>

namespace quenlet {
namespace {

using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::thread_pool::executor_type>;

// One read block; reused for every read of a connection.
constexpr std::size_t kReadBufferSize = 64 * 1024;
// At most this many queued writes go out in one gathered send.
constexpr std::size_t kMaxGather = 64;
// The bytes a socket may hold written and not yet sent. A peer that stops reading must not be able to make
// the host hold everything the script goes on writing.
constexpr std::size_t kMaxQueuedWriteBytes = 64 * 1024 * 1024;

}  // namespace

struct AsyncTcpSocket::Impl : std::enable_shared_from_this<AsyncTcpSocket::Impl> {
    enum class State { Idle, Connecting, Connected, Listening, Closed };

    // The answer to one trust question. Dropped unanswered, it answers no, so a handshake never waits on a
    // question nobody can answer any more.
    struct TrustAnswer {
        std::weak_ptr<Impl> impl;
        std::atomic<bool> given{false};

        explicit TrustAnswer(std::weak_ptr<Impl> target) : impl(std::move(target)) {}
        ~TrustAnswer() { give(false); }
        void give(bool yes) {
            if (given.exchange(true)) return;
            if (auto target = impl.lock()) {
                asio::post(target->executor, [target, yes] { target->onTrustAnswer(yes); });
            }
        }
    };

    struct Endpoints {
        bool connected = false;
        std::optional<tcp::endpoint> local4;
        std::optional<tcp::endpoint> local6;
        std::optional<tcp::endpoint> peer;
    };

    explicit Impl(std::shared_ptr<Queue> queue)
        : delegateQueue(std::move(queue)),
          onMainLoop(delegateQueue == Queue::main()),
          executor(executorFor(onMainLoop)),
          socket(executor) {}

    Impl(std::shared_ptr<Queue> queue, tcp::socket accepted)
        : delegateQueue(std::move(queue)),
          onMainLoop(delegateQueue == Queue::main()),
          executor(accepted.get_executor()),
          state(State::Connected),
          started(true),
          socket(std::move(accepted)) {
        publishEndpoints();
    }

    // A socket whose reports go to the main queue does its I/O on the main loop too, so a block read crosses
    // no thread on its way to the script; any other socket works on a strand of its own over the I/O pool.
    static asio::any_io_executor executorFor(bool mainLoop) {
        if (mainLoop) return Queue::mainContext().get_executor();
        return asio::make_strand(Queue::pool().get_executor());
    }

    // --- Everything below runs on the socket's executor, except where said. ---

    // True where the socket's work may run inline: on the main thread for a main-loop socket (only that
    // thread ever runs the main loop), on the strand for any other.
    bool runningHere() const {
        if (onMainLoop) return Queue::isMainThread();
        return executor.target<Strand>()->running_in_this_thread();
    }

    template <class F>
    auto runSync(F&& f) -> decltype(f()) {
        if (runningHere()) return f();
        std::packaged_task<decltype(f())()> task(std::forward<F>(f));
        auto result = task.get_future();
        asio::post(executor, [&task] { task(); });
        return result.get();
    }

    // Hands a report to the delegate: at once when the socket works on the delegate's own queue, else
    // queued there. A receiver may call back into the socket from inside a report, so callers make their
    // state whole before they report and look at it again afterwards.
    template <class Fn>
    void report(Fn fn, bool disconnection = false) {
        if (cutOff && !disconnection) return;
        auto deliver = [owner = owner, fn = std::move(fn)]() mutable {
            const auto socket = owner.lock();
            if (!socket) return;
            if (const auto delegate = socket->delegate()) fn(*delegate, socket);
        };
        if (onMainLoop) return deliver();
        delegateQueue->async(std::move(deliver));
    }

    bool acceptsWork() const { return started && state != State::Closed && !ending; }

    bool connect(const std::optional<std::string>& targetHost, std::uint16_t targetPort,
                 const std::optional<std::string>& interfaceText, Error* error) {
        if (started || state != State::Idle) return refuse(AsyncTcpSocketError::alreadyStarted(), error);
        if (!targetHost || targetHost->empty()) return refuse(AsyncTcpSocketError::invalidHost(), error);
        std::optional<LocalInterface> local;
        if (interfaceText) {
            local = InterfaceResolver::resolve(*interfaceText);
            if (!local) return refuse(AsyncTcpSocketError::unknownInterface(*interfaceText), error);
        }
        host = *targetHost;
        state = State::Connecting;
        started = true;
        dialer = std::make_shared<TcpDialer>(executor, std::move(local), dialerHandlers());
        dialer->dial(host, targetPort);
        return true;
    }

    // Held weakly: the dialer is this socket's, and must not keep it alive.
    TcpDialer::Handlers dialerHandlers() {
        return {
            .connected = [weak = weak_from_this()](tcp::socket connected) {
                if (const auto self = weak.lock()) self->onConnected(std::move(connected));
            },
            .failed = [weak = weak_from_this()](Error error) {
                if (const auto self = weak.lock()) self->close(std::move(error));
            },
        };
    }

    static bool refuse(Error failure, Error* error) {
        if (error) *error = std::move(failure);
        return false;
    }

    void onConnected(tcp::socket connected) {
        if (state != State::Connecting) return;
        socket = std::move(connected);
        state = State::Connected;
        publishEndpoints();
        std::error_code ec;
        const auto peer = socket.remote_endpoint(ec);
        report([host = peer.address().to_string(), port = peer.port()](AsyncTcpSocketDelegate& d,
                                                                         const std::shared_ptr<AsyncTcpSocket>& s) {
            d.socketDidConnect(s, host, port);
        });
        advance();
    }

    bool accept(const std::optional<std::string>& description, std::uint16_t port, Error* error) {
        if (started || state != State::Idle) return refuse(AsyncTcpSocketError::alreadyStarted(), error);
        const std::string text = description.value_or("");
        const auto where = InterfaceResolver::resolveListening(text);
        if (!where) return refuse(AsyncTcpSocketError::unknownInterface(text), error);
        if (port == 0) port = where->port;

        std::vector<asio::ip::address> addresses;
        if (where->anyAddress) {
            addresses = {asio::ip::address_v4::any(), asio::ip::address_v6::any()};
        } else {
            if (where->v4) addresses.emplace_back(*where->v4);
            if (where->v6) addresses.emplace_back(*where->v6);
        }

        listener = std::make_shared<TcpListener>(executor, listenerHandlers());
        if (const std::error_code ec = listener->listen(addresses, port)) {
            listener.reset();
            return refuse(AsyncTcpSocketError::fromErrorCode(ec), error);
        }
        state = State::Listening;
        started = true;
        publishEndpoints();
        return true;
    }

    // Held weakly: the listener is this socket's, and must not keep it alive.
    TcpListener::Handlers listenerHandlers() {
        return {
            .peerExecutor = [mainLoop = onMainLoop] { return executorFor(mainLoop); },
            .accepted = [weak = weak_from_this()](tcp::socket peer) {
                if (const auto self = weak.lock()) self->onAccepted(std::move(peer));
            },
            .failed = [weak = weak_from_this()](const std::error_code& ec) {
                if (const auto self = weak.lock()) self->close(AsyncTcpSocketError::fromErrorCode(ec));
            },
        };
    }

    void onAccepted(tcp::socket peer) {
        const auto listener = owner.lock();
        if (!listener) return;  // being released: the connection closes with `peer`
        auto impl = std::make_shared<Impl>(delegateQueue, std::move(peer));
        auto accepted = std::make_shared<AsyncTcpSocket>(Private{}, impl, listener->delegate_weak(), delegateQueue);
        impl->owner = accepted;
        report([accepted = std::move(accepted)](AsyncTcpSocketDelegate& d, const std::shared_ptr<AsyncTcpSocket>& s) {
            d.socketDidAccept(s, accepted);
        });
    }

    void startTLS(const TlsSettings& settings) {
        if (!acceptsWork() || state == State::Listening || tls) return;
        tls = std::make_unique<TlsSession>(settings);
        readsBeforeTls = reads.size();
        writesBeforeTls = writes.size();
        kick();
    }

    void read(long tag) {
        if (!acceptsWork()) return;
        reads.push(tag);
        kick();
    }

    void write(std::vector<std::uint8_t> data, long tag) {
        if (!acceptsWork()) return;
        if (!writes.push(std::move(data), tag)) return close(AsyncTcpSocketError::sendQueueFull(kMaxQueuedWriteBytes));
        pumpWrites();
    }

    void disconnectAfterWriting() {
        if (!acceptsWork()) return;
        ending = true;
        kick();
    }

    // Moves the socket on after a request from its owner. A main-loop socket takes requests inline, often
    // from inside one of its own reports, so it moves on from a turn of its own: the owner is never called
    // back from inside its own call. A strand socket runs requests as posted tasks and moves on at once.
    void kick() {
        if (!onMainLoop) return advance();
        if (advancePosted) return;
        advancePosted = true;
        asio::post(executor, [self = shared_from_this()] {
            self->advancePosted = false;
            self->advance();
        });
    }

    // Runs an owner's request where the socket works: inline on the main thread for a main-loop socket
    // (requests from there keep their order), else as a task on the socket's executor.
    template <class F>
    void submit(F&& f) {
        if (onMainLoop && Queue::isMainThread()) return f();
        asio::post(executor, std::forward<F>(f));
    }

    // `disconnect` from a thread other than the main one, for a main-loop socket: nothing more is reported
    // but the disconnection, the endpoints are gone at once, and the close itself follows on the loop.
    // Waiting for the loop could deadlock with a main thread that waits for the caller.
    void cutOffFromElsewhere() {
        cutOff = true;
        {
            std::lock_guard lock(endpointsMutex);
            endpoints = Endpoints{};
        }
        asio::post(executor, [self = shared_from_this()] { self->close(std::nullopt); });
    }

    // Moves everything that can move: the TLS handshake once the plain work ahead of it is done, then reads
    // and writes; an `end` whose writes have all gone out closes.
    void advance() {
        if (state == State::Closed) return;
        reportWritten();
        if (state == State::Closed) return;
        if (ending && writes.empty()) return finishEnding();
        maybeStartHandshake();
        pumpReads();
        pumpWrites();
    }

    bool plainTurn(std::size_t aheadOfTls) const { return !tls || aheadOfTls > 0; }
    bool secured() const { return tls && tls->secured(); }
    bool shuttingDown() const { return tls && tls->state() == TlsSession::State::ShuttingDown; }

    void pumpReads() {
        // The next read waits until the delegate has returned from the report of the previous block, so a
        // slow receiver holds reading back and the peer's data waits in the kernel, not here.
        if (state != State::Connected || readInFlight || delivering || reads.empty() || shuttingDown()) return;
        const bool plain = plainTurn(readsBeforeTls);
        if (!plain && !secured()) return;
        readInFlight = true;
        if (plain) {
            // Read what is there now into this thread's buffer, else wait until bytes come: an idle
            // connection holds no read buffer of its own.
            if (readNow()) return;
            socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const std::error_code& ec) {
                if (ec) return self->onRead(ec, {}, true);
                if (!self->readNow()) {
                    self->readInFlight = false;
                    self->pumpReads();
                }
            });
            return;
        }
        // TLS may hold decrypted bytes already, so it reads through its stream into the socket's buffer.
        if (readBuffer.empty()) readBuffer.resize(kReadBufferSize);
        tls->stream().async_read_some(asio::buffer(readBuffer),
                             [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
                                 self->onRead(ec, std::vector<std::uint8_t>(self->readBuffer.begin(),
                                                                            self->readBuffer.begin() + static_cast<long>(n)),
                                              false);
                             });
    }

    // A non-blocking read into this thread's buffer; false when nothing is there yet.
    bool readNow() {
        thread_local std::vector<std::uint8_t> buffer(kReadBufferSize);
        std::error_code ec;
        socket.non_blocking(true, ec);
        const std::size_t n = ec ? 0 : socket.read_some(asio::buffer(buffer), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
        onRead(ec, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(n)), true);
        return true;
    }

    void onRead(const std::error_code& ec, std::vector<std::uint8_t> data, bool plain) {
        readInFlight = false;
        if (state == State::Closed) return;
        // A read ended by our own shutdown is part of a close that was asked for.
        if (ec) return close(shuttingDown() ? std::nullopt : std::optional(AsyncTcpSocketError::fromErrorCode(ec)));
        const long tag = reads.pop();
        if (plain && tls) --readsBeforeTls;
        delivering = true;
        auto deliver = [owner = owner, data = std::move(data), tag, self = shared_from_this()]() mutable {
            if (self->cutOff) return;
            if (const auto socket = owner.lock())
                if (const auto delegate = socket->delegate()) delegate->socketDidRead(socket, std::move(data), tag);
        };
        // The next read is started from a fresh turn of the loop, never from inside this one: a peer that
        // keeps data coming must not deepen the stack, and other sockets get their turn in between.
        auto delivered = [self = shared_from_this()] {
            asio::post(self->executor, [self] {
                self->delivering = false;
                self->advance();
            });
        };
        if (onMainLoop) {
            deliver();
            delivered();
        } else {
            delegateQueue->async([deliver = std::move(deliver), delivered = std::move(delivered)]() mutable {
                deliver();
                delivered();
            });
        }
        advance();
    }

    // Sends the queued writes that are ready in one gathered send (bounded), so many small writes do not
    // cost a system call each; every write is still reported on its own, in order, once it is out whole.
    void pumpWrites() {
        if (state != State::Connected || writeInFlight || writes.empty()) return;
        const bool plain = plainTurn(writesBeforeTls);
        if (!plain && !secured()) return;
        const std::size_t limit = plain && tls ? std::min(writesBeforeTls, kMaxGather) : kMaxGather;
        const std::size_t bytes = writes.gather(limit);
        const std::size_t count = writes.gatheredCount();
        if (plain && writes.sendNow(socket, bytes)) return completeWrites(count, plain, /*inTurnOfItsOwn=*/false);
        writeInFlight = true;
        auto done = [self = shared_from_this(), plain, count](const std::error_code& ec, std::size_t) {
            self->onWrite(ec, plain, count);
        };
        if (plain) {
            asio::async_write(socket, writes.gathered(), std::move(done));
        } else {
            asio::async_write(tls->stream(), writes.gathered(), std::move(done));
        }
    }

    void onWrite(const std::error_code& ec, bool plain, std::size_t count) {
        writeInFlight = false;
        if (state == State::Closed) return;
        if (ec) return close(AsyncTcpSocketError::fromErrorCode(ec));
        completeWrites(count, plain, /*inTurnOfItsOwn=*/true);
    }

    // The first `count` writes went out whole. Their reports wait in the queue until they are made, in
    // order; a close made before then still makes them, ahead of the disconnection. Outside a turn of its
    // own (a send that went at once, inside the owner's request) a main-loop socket reports from a next turn.
    void completeWrites(std::size_t count, bool plain, bool inTurnOfItsOwn) {
        writes.complete(count);
        if (plain && tls) writesBeforeTls -= count;
        if (inTurnOfItsOwn || !onMainLoop) {
            reportWritten();
            return advance();
        }
        kick();
    }

    void reportWritten() {
        while (const auto written = writes.takeWritten()) {
            const long tag = *written;
            report([tag](AsyncTcpSocketDelegate& d, const std::shared_ptr<AsyncTcpSocket>& s) { d.socketDidWrite(s, tag); });
        }
    }

    void finishEnding() {
        if (shuttingDown()) return;
        if (!secured()) return closeGracefully();
        // Send close_notify, then close.
        tls->shutdown([self = shared_from_this()](const std::error_code&) { self->closeGracefully(); });
    }

    // The close of `end`: everything written is followed by a FIN. The socket counts as closed from here on,
    // but the connection lingers (LingeringClose).
    void closeGracefully() {
        if (state != State::Connected) return close(std::nullopt);
        std::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        close(std::nullopt, /*linger=*/true);
    }

    // --- TLS ---

    void maybeStartHandshake() {
        if (!tls || tls->state() != TlsSession::State::None || trustStorePending || state != State::Connected) return;
        if (readsBeforeTls > 0 || writesBeforeTls > 0) return;
        if (!onMainLoop) return startHandshake(TrustStore::current());
        // Loading the store reads files; that happens on the pool, so the loop never waits for the disk.
        trustStorePending = true;
        asio::post(Queue::pool(), [weak = weak_from_this()] {
            auto store = TrustStore::current();
            const auto self = weak.lock();
            if (!self) return;
            asio::post(self->executor, [self, store = std::move(store)] {
                self->trustStorePending = false;
                if (self->state == State::Connected) self->startHandshake(store);
            });
        });
    }

    void startHandshake(const std::shared_ptr<X509_STORE>& store) {
        // Held weakly: the question is asked from inside this socket's own handshake.
        auto ask = [weak = weak_from_this()](SocketTrust question) {
            if (const auto self = weak.lock()) self->ask(std::move(question));
        };
        if (const auto ec = tls->begin(socket, host, store, std::move(ask), handshakeStep()))
            close(AsyncTcpSocketError::fromErrorCode(ec));
    }

    TlsSession::Handler handshakeStep() {
        return [self = shared_from_this()](const std::error_code& ec) { self->onHandshake(ec); };
    }

    void onHandshake(const std::error_code& ec) {
        if (state == State::Closed) return;
        Error failure;
        switch (tls->handshakeEnded(ec, &failure)) {
            case TlsSession::Step::Wait:
                return;
            case TlsSession::Step::Resume:
                return tls->handshake(handshakeStep());
            case TlsSession::Step::Failed:
                return close(std::move(failure));
            case TlsSession::Step::Secured:
                break;
        }
        report([](AsyncTcpSocketDelegate& d, const std::shared_ptr<AsyncTcpSocket>& s) { d.socketDidSecure(s); });
        advance();
    }

    void ask(SocketTrust question) {
        auto answer = std::make_shared<TrustAnswer>(weak_from_this());
        AsyncTcpSocketDelegate::TrustCompletion completion = [answer](bool yes) { answer->give(yes); };
        // Asked from a turn of its own: this runs inside OpenSSL's verify callback, which a receiver that
        // closes the socket from its report must not be inside of.
        asio::post(executor, [self = shared_from_this(), question = std::move(question),
                              completion = std::move(completion)]() mutable {
            if (self->state == State::Closed) return;
            self->report([question = std::move(question), completion = std::move(completion)](
                             AsyncTcpSocketDelegate& d, const std::shared_ptr<AsyncTcpSocket>& s) {
                d.socketDidReceiveTrust(s, question, completion);
            });
        });
    }

    void onTrustAnswer(bool yes) {
        if (state == State::Closed || !tls) return;
        if (tls->answer(yes)) tls->handshake(handshakeStep());
    }

    // --- Closing ---

    void close(std::optional<Error> error, bool linger = false) {
        if (state == State::Closed) {
            // Asked to close at once while lingering after `end`: nothing more to report.
            if (lingering.draining() && !linger) lingering.cut();
            return;
        }
        const bool reportIt = started && !silent;
        // Writes that went out before the close are still reported, ahead of the disconnection.
        if (reportIt) reportWritten();
        if (state == State::Closed) return;  // a receiver closed it from one of those reports
        state = State::Closed;
        std::error_code ignored;
        if (listener) listener->close();
        if (dialer) dialer->cancel();
        if (linger) {
            lingering.start(shared_from_this());
        } else {
            socket.close(ignored);
        }
        reads.clear();
        writes.clear();
        publishEndpoints();
        if (reportIt) {
            report([error = std::move(error)](AsyncTcpSocketDelegate& d, const std::shared_ptr<AsyncTcpSocket>& s) {
                d.socketDidDisconnect(s, error);
            }, /*disconnection=*/true);
        }
    }

    void publishEndpoints() {
        if (cutOff) return;
        Endpoints next;
        std::error_code ec;
        auto file = [&next](const tcp::endpoint& endpoint) {
            (endpoint.address().is_v4() ? next.local4 : next.local6) = endpoint;
        };
        if (state == State::Connected) {
            const auto localEnd = socket.local_endpoint(ec);
            if (!ec) file(localEnd);
            const auto peerEnd = socket.remote_endpoint(ec);
            if (!ec) next.peer = peerEnd;
            next.connected = true;
        } else if (state == State::Listening && listener) {
            for (const auto& localEnd : listener->localEndpoints()) file(localEnd);
        }
        std::lock_guard lock(endpointsMutex);
        endpoints = next;
    }

    Endpoints snapshot() const {
        std::lock_guard lock(endpointsMutex);
        return endpoints;
    }

    std::shared_ptr<Queue> delegateQueue;
    const bool onMainLoop;
    asio::any_io_executor executor;
    // Set once, right after construction, before any work reaches the executor.
    std::weak_ptr<AsyncTcpSocket> owner;

    State state = State::Idle;
    bool started = false;
    bool ending = false;
    bool silent = false;
    tcp::socket socket;
    LingeringClose lingering{executor, socket};
    std::shared_ptr<TcpListener> listener;
    std::string host;
    std::shared_ptr<TcpDialer> dialer;

    std::unique_ptr<TlsSession> tls;  // made by `startTLS`; its address is OpenSSL's verify argument
    std::uint64_t readsBeforeTls = 0;
    std::size_t writesBeforeTls = 0;
    bool trustStorePending = false;  // the store is being fetched off the loop

    SocketReadQueue reads;
    bool readInFlight = false;
    bool delivering = false;  // a block is with the delegate; the next read waits for it
    bool advancePosted = false;
    std::atomic<bool> cutOff{false};  // set by `disconnect` from another thread; see cutOffFromElsewhere
    std::vector<std::uint8_t> readBuffer;
    SocketWriteQueue writes{kMaxQueuedWriteBytes};
    bool writeInFlight = false;

    mutable std::mutex endpointsMutex;
    Endpoints endpoints;
};

namespace {

std::optional<std::string> hostOf(const std::optional<asio::ip::tcp::endpoint>& endpoint) {
    if (!endpoint) return std::nullopt;
    return endpoint->address().to_string();
}

}  // namespace

AsyncTcpSocket::AsyncTcpSocket(Private, std::shared_ptr<Impl> impl, std::weak_ptr<AsyncTcpSocketDelegate> delegate,
                               std::shared_ptr<Queue> delegateQueue)
    : impl_(std::move(impl)), delegateQueue_(std::move(delegateQueue)), delegate_(std::move(delegate)) {}

std::shared_ptr<AsyncTcpSocket> AsyncTcpSocket::create(std::weak_ptr<AsyncTcpSocketDelegate> delegate,
                                                       std::shared_ptr<Queue> delegateQueue) {
    auto impl = std::make_shared<Impl>(delegateQueue);
    auto socket = std::make_shared<AsyncTcpSocket>(Private{}, impl, std::move(delegate), std::move(delegateQueue));
    impl->owner = socket;
    return socket;
}

AsyncTcpSocket::~AsyncTcpSocket() {
    asio::post(impl_->executor, [impl = impl_] {
        impl->silent = true;
        // A connection that `end` closed drains on its own until the peer closes or the linger runs out;
        // cutting it here would reset the connection and cost the peer what it has not read yet. Its
        // pending read and timer keep it alive until then.
        if (impl->lingering.draining()) return;
        impl->close(std::nullopt);
    });
}

void AsyncTcpSocket::failSecondBindsForTesting(int count) { TcpListener::failSecondBindsForTesting(count); }

std::shared_ptr<AsyncTcpSocketDelegate> AsyncTcpSocket::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

std::weak_ptr<AsyncTcpSocketDelegate> AsyncTcpSocket::delegate_weak() const {
    std::lock_guard lock(mutex_);
    return delegate_;
}

void AsyncTcpSocket::setDelegate(std::weak_ptr<AsyncTcpSocketDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

Value AsyncTcpSocket::userData() const {
    std::lock_guard lock(mutex_);
    return userData_;
}

void AsyncTcpSocket::setUserData(Value value) {
    std::lock_guard lock(mutex_);
    userData_ = std::move(value);
}

bool AsyncTcpSocket::connect(const std::optional<std::string>& host, std::uint16_t port,
                             const std::optional<std::string>& interface, Error* error) {
    return impl_->runSync([&] { return impl_->connect(host, port, interface, error); });
}

bool AsyncTcpSocket::accept(const std::optional<std::string>& interfaceDescription, std::uint16_t port,
                            Error* error) {
    return impl_->runSync([&] { return impl_->accept(interfaceDescription, port, error); });
}

void AsyncTcpSocket::startTLS(TlsSettings settings) {
    impl_->submit([impl = impl_, settings] { impl->startTLS(settings); });
}

void AsyncTcpSocket::read(long tag) {
    impl_->submit([impl = impl_, tag] { impl->read(tag); });
}

void AsyncTcpSocket::write(std::vector<std::uint8_t> data, long tag) {
    if (data.empty()) return;
    impl_->submit([impl = impl_, data = std::move(data), tag]() mutable { impl->write(std::move(data), tag); });
}

void AsyncTcpSocket::disconnectAfterWriting() {
    impl_->submit([impl = impl_] { impl->disconnectAfterWriting(); });
}

void AsyncTcpSocket::disconnect() {
    if (impl_->onMainLoop && !Queue::isMainThread()) return impl_->cutOffFromElsewhere();
    impl_->runSync([&] { impl_->close(std::nullopt); });
}

bool AsyncTcpSocket::isConnected() const { return impl_->snapshot().connected; }

std::optional<std::string> AsyncTcpSocket::connectedHost() const { return hostOf(impl_->snapshot().peer); }

std::uint16_t AsyncTcpSocket::connectedPort() const {
    const auto peer = impl_->snapshot().peer;
    return peer ? peer->port() : 0;
}

std::optional<std::string> AsyncTcpSocket::localHost() const {
    const auto endpoints = impl_->snapshot();
    return hostOf(endpoints.local4 ? endpoints.local4 : endpoints.local6);
}

std::uint16_t AsyncTcpSocket::localPort() const {
    const auto endpoints = impl_->snapshot();
    const auto& chosen = endpoints.local4 ? endpoints.local4 : endpoints.local6;
    return chosen ? chosen->port() : 0;
}

bool AsyncTcpSocket::isIPv4() const { return impl_->snapshot().local4.has_value(); }

bool AsyncTcpSocket::isIPv6() const { return impl_->snapshot().local6.has_value(); }

AsyncTcpSocket::PendingReads AsyncTcpSocket::pendingReads() const {
    return impl_->runSync([&] { return PendingReads{impl_->reads.size(), impl_->reads.entries()}; });
}

}  // namespace quenlet
