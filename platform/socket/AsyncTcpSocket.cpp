#include "platform/socket/AsyncTcpSocket.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/Queue.h"
#include "platform/socket/AsyncTcpSocketDelegate.h"
#include "platform/socket/AsyncTcpSocketError.h"
#include "platform/socket/InterfaceResolver.h"
#include "platform/socket/SocketConnection.h"
#include "platform/socket/SocketLoop.h"
#include "platform/socket/SocketTrust.h"
#include "platform/socket/TcpDialer.h"
#include "platform/socket/TcpListener.h"

#include <asio/ip/tcp.hpp>

#include <atomic>

namespace quenlet {
namespace {

using tcp = asio::ip::tcp;

}  // namespace

// The public socket's side: its role (dialing, connected, listening) and the reports to its delegate. The
// connection's traffic is SocketConnection's; the listener's accept loop is TcpListener's.
struct AsyncTcpSocket::Impl : std::enable_shared_from_this<AsyncTcpSocket::Impl>, SocketConnection::Owner {
    enum class State { Idle, Connecting, Connected, Listening, Closed };

    struct Endpoints {
        bool connected = false;
        std::optional<tcp::endpoint> local4;
        std::optional<tcp::endpoint> local6;
        std::optional<tcp::endpoint> peer;
    };

    Impl() = default;

    explicit Impl(tcp::socket accepted) : state_(State::Connected), connection_(std::move(accepted)) {
        publishEndpoints();
    }

    // Binds the socket to its public object and the connection to its owner; before any work reaches the
    // loop.
    void bind(const std::shared_ptr<AsyncTcpSocket>& owner) {
        owner_ = owner;
        connection_.setOwner(std::static_pointer_cast<SocketConnection::Owner>(shared_from_this()));
    }

    // --- Everything below runs on the socket's loop. ---

    // Marks an owner's request: what it closes is reported from a turn of its own, after the request and
    // after the calls the script queued behind it.
    class InRequest {
    public:
        explicit InRequest(Impl& impl, const char* what) : impl_(impl) {
            SocketLoop::checkThread(what);
            ++impl_.requestDepth_;
        }
        ~InRequest() { --impl_.requestDepth_; }
        InRequest(const InRequest&) = delete;
        InRequest& operator=(const InRequest&) = delete;

    private:
        Impl& impl_;
    };

    // Hands a report to the delegate, at once: the socket works on the delegate's own loop. A receiver may
    // call back into the socket from inside a report, so callers make their state whole before they report
    // and look at it again afterwards.
    template <class Fn>
    void report(Fn&& fn, bool disconnection = false) {
        if (closeAsked_ && !disconnection) return;
        const auto socket = owner_.lock();
        if (!socket) return;
        if (const auto delegate = socket->delegate()) fn(*delegate, socket);
    }

    // The public object is gone: nothing is reported any more.
    bool released() const { return owner_.expired(); }

    bool acceptsWork() const { return state_ != State::Idle && state_ != State::Closed && connection_.acceptsWork(); }

    Status connect(const std::optional<std::string>& targetHost, std::uint16_t targetPort,
                   const std::optional<std::string>& interfaceText) {
        if (state_ != State::Idle) return AsyncTcpSocketError::alreadyStarted();
        // A NUL would cut the name on its way to the resolver and to the certificate check, which would then
        // look up and verify another host than the one asked for.
        if (!targetHost || targetHost->empty() || targetHost->find('\0') != std::string::npos)
            return AsyncTcpSocketError::invalidHost();
        std::optional<LocalInterface> local;
        if (interfaceText) {
            local = InterfaceResolver::resolve(*interfaceText);
            if (!local) return AsyncTcpSocketError::unknownInterface(*interfaceText);
        }
        host_ = *targetHost;
        state_ = State::Connecting;
        try {
            dialer_ = std::make_shared<TcpDialer>(executor_, std::move(local), dialerHandlers());
            dialer_->dial(host_, targetPort);
        } catch (...) {
            // Nothing half-started stays behind: the socket is unstarted again, and the caller hears why.
            if (dialer_) dialer_->cancel();
            dialer_.reset();
            host_.clear();
            state_ = State::Idle;
            throw;
        }
        return {};
    }

    // Held weakly: the dialer is this socket's, and must not keep it alive.
    TcpDialer::Handlers dialerHandlers() {
        return {
            .connected =
                [weak = weak_from_this()](tcp::socket connected) {
                    if (const auto self = weak.lock()) self->onConnected(std::move(connected));
                },
            .failed =
                [weak = weak_from_this()](Error error) {
                    if (const auto self = weak.lock()) self->close(std::move(error));
                },
        };
    }

    void onConnected(tcp::socket connected) {
        if (state_ != State::Connecting) return;
        connection_.attach(std::move(connected));
        state_ = State::Connected;
        publishEndpoints();
        std::error_code ec;
        const auto peer = connection_.socket().remote_endpoint(ec);
        report([host = peer.address().to_string(), port = peer.port()](AsyncTcpSocketDelegate& d,
                                                                       const std::shared_ptr<AsyncTcpSocket>& s) {
            d.socketDidConnect(s, host, port);
        });
        connection_.advance();
    }

    Status accept(const std::optional<std::string>& description, std::uint16_t port) {
        if (state_ != State::Idle) return AsyncTcpSocketError::alreadyStarted();
        const std::string text = description.value_or("");
        const auto where = InterfaceResolver::resolveListening(text);
        if (!where) return AsyncTcpSocketError::unknownInterface(text);
        if (port == 0) port = where->port;

        std::vector<asio::ip::address> addresses;
        if (where->anyAddress) {
            addresses = {asio::ip::address_v4::any(), asio::ip::address_v6::any()};
        } else {
            if (where->v4) addresses.emplace_back(*where->v4);
            if (where->v6) addresses.emplace_back(*where->v6);
        }

        listener_ = std::make_shared<TcpListener>(executor_, listenerHandlers());
        if (const std::error_code ec = listener_->listen(addresses, port)) {
            listener_.reset();
            return AsyncTcpSocketError::fromErrorCode(ec);
        }
        state_ = State::Listening;
        publishEndpoints();
        return {};
    }

    // Held weakly: the listener is this socket's, and must not keep it alive.
    TcpListener::Handlers listenerHandlers() {
        return {
            .accepted =
                [weak = weak_from_this()](tcp::socket peer) {
                    if (const auto self = weak.lock()) self->onAccepted(std::move(peer));
                },
            .failed =
                [weak = weak_from_this()](const std::error_code& ec) {
                    if (const auto self = weak.lock()) self->close(AsyncTcpSocketError::fromErrorCode(ec));
                },
        };
    }

    void onAccepted(tcp::socket peer) {
        const auto listening = owner_.lock();
        if (!listening) return;  // being released: the connection closes with `peer`
        auto impl = std::make_shared<Impl>(std::move(peer));
        auto accepted = std::make_shared<AsyncTcpSocket>(Private{}, impl, listening->delegateWeak());
        impl->bind(accepted);
        report([accepted = std::move(accepted)](AsyncTcpSocketDelegate& d, const std::shared_ptr<AsyncTcpSocket>& s) {
            d.socketDidAccept(s, accepted);
        });
    }

    void startTLS(const TlsSettings& settings) {
        if (!acceptsWork() || state_ == State::Listening) return;
        connection_.startTls(settings, host_);
    }

    // Reading may be turned off while closing; turning it on takes a socket that takes work.
    void setReading(bool on) {
        if (state_ == State::Listening || (on && !acceptsWork())) return;
        connection_.setReading(on);
    }

    // False when the write is dropped: it will never be reported.
    bool write(std::vector<std::uint8_t> data, long tag) {
        if (!acceptsWork()) return false;
        if (state_ == State::Listening) {
            // A listener never sends: it keeps none of the bytes, only the fact that a write is owed, which
            // keeps `end` from closing it.
            owesWrite_ = true;
            return false;
        }
        connection_.write(std::move(data), tag);
        return true;
    }

    void disconnectAfterWriting() {
        if (!acceptsWork() || (state_ == State::Listening && owesWrite_)) return;
        connection_.end();
    }

    // --- What the connection reports ---

    void connectionDidRead(std::vector<std::uint8_t> data) override {
        report([&data](AsyncTcpSocketDelegate& d, const std::shared_ptr<AsyncTcpSocket>& s) {
            d.socketDidRead(s, std::move(data));
        });
    }

    void connectionDidWrite(long tag) override {
        report(
            [tag](AsyncTcpSocketDelegate& d, const std::shared_ptr<AsyncTcpSocket>& s) { d.socketDidWrite(s, tag); });
    }

    void connectionDidReceiveTrust(SocketTrust question, AsyncTcpSocketDelegate::TrustCompletion answer) override {
        report([question = std::move(question), answer = std::move(answer)](AsyncTcpSocketDelegate& d,
                                                                            const std::shared_ptr<AsyncTcpSocket>& s) {
            d.socketDidReceiveTrust(s, question, answer);
        });
    }

    void connectionDidSecure() override {
        report([](AsyncTcpSocketDelegate& d, const std::shared_ptr<AsyncTcpSocket>& s) { d.socketDidSecure(s); });
    }

    void connectionDidEnd(std::optional<Error> error, SocketConnection::Close how) override {
        close(std::move(error), how);
    }

    // --- Closing ---

    // The one place that decides the socket is closed: the owner's disconnect and release, a failed dial or
    // listener, an error of the connection and the end of `end`'s tail all come here. Writes that went out
    // before the close are still reported, ahead of the disconnection. Inside the owner's own call
    // (`disconnect`, a write past the bound) those reports wait for a turn of their own, so that the calls
    // queued behind this one still find the socket's owner.
    void close(std::optional<Error> error, SocketConnection::Close how = SocketConnection::Close::Now) {
        // Closed already: a close `Now` cuts the tail of `end`, which nothing reports.
        if (state_ == State::Closed) return connection_.close(how);
        const bool reportIt = state_ != State::Idle && !released();
        const bool later = requestDepth_ > 0;
        if (reportIt && !later) {
            connection_.reportWritten();
            if (state_ == State::Closed) return;  // a receiver closed it from one of those reports
        }
        state_ = State::Closed;
        shutDown(how);
        if (!reportIt) return;
        if (!later) return reportDisconnection(std::move(error));
        SocketLoop::post(executor_, [self = shared_from_this(), error = std::move(error)]() mutable {
            self->reportClose(std::move(error));
        });
    }

    void shutDown(SocketConnection::Close how) {
        if (listener_) listener_->close();
        if (dialer_) dialer_->cancel();
        connection_.close(how);
        publishEndpoints();
    }

    // The reports of a close made inside a request: the writes that went out before it, then the
    // disconnection; nothing once the public object is gone.
    void reportClose(std::optional<Error> error) {
        if (released()) return;
        connection_.reportWritten();
        reportDisconnection(std::move(error));
    }

    void reportDisconnection(std::optional<Error> error) {
        report(
            [error = std::move(error)](AsyncTcpSocketDelegate& d, const std::shared_ptr<AsyncTcpSocket>& s) {
                d.socketDidDisconnect(s, error);
            },
            /*disconnection=*/true);
    }

    void publishEndpoints() {
        Endpoints next;
        std::error_code ec;
        auto file = [&next](const tcp::endpoint& endpoint) {
            (endpoint.address().is_v4() ? next.local4 : next.local6) = endpoint;
        };
        if (state_ == State::Connected) {
            const auto localEnd = connection_.socket().local_endpoint(ec);
            if (!ec) file(localEnd);
            const auto peerEnd = connection_.socket().remote_endpoint(ec);
            if (!ec) next.peer = peerEnd;
            next.connected = true;
        } else if (state_ == State::Listening && listener_) {
            for (const auto& localEnd : listener_->localEndpoints()) file(localEnd);
        }
        endpoints_ = next;
    }

    // A socket whose close was asked for from another thread has no endpoints any more.
    Endpoints snapshot() const {
        SocketLoop::checkThread("endpoints");
        return closeAsked_ ? Endpoints{} : endpoints_;
    }

    const asio::any_io_executor executor_ = SocketLoop::executor();
    // Set once, right after construction, before any work reaches the loop.
    std::weak_ptr<AsyncTcpSocket> owner_;

    State state_ = State::Idle;
    std::string host_;
    std::shared_ptr<TcpDialer> dialer_;
    std::shared_ptr<TcpListener> listener_;
    SocketConnection connection_;
    // `disconnect` from another thread: from then on only the disconnection is reported, and the close
    // itself follows on the loop. The one flag another thread writes.
    std::atomic<bool> closeAsked_{false};
    int requestDepth_ = 0;    // owner's requests running; see InRequest
    bool owesWrite_ = false;  // a listener was written to; see write
    Endpoints endpoints_;
};

namespace {

std::optional<std::string> hostOf(const std::optional<asio::ip::tcp::endpoint>& endpoint) {
    if (!endpoint) return std::nullopt;
    return endpoint->address().to_string();
}

}  // namespace

AsyncTcpSocket::AsyncTcpSocket(Private, std::shared_ptr<Impl> impl, std::weak_ptr<AsyncTcpSocketDelegate> delegate)
    : impl_(std::move(impl)), delegate_(std::move(delegate)) {}

std::shared_ptr<AsyncTcpSocket> AsyncTcpSocket::create(std::weak_ptr<AsyncTcpSocketDelegate> delegate) {
    auto impl = std::make_shared<Impl>();
    auto socket = std::make_shared<AsyncTcpSocket>(Private{}, impl, std::move(delegate));
    impl->bind(socket);
    return socket;
}

// Posted, so that the last owner may let go from any thread.
AsyncTcpSocket::~AsyncTcpSocket() {
    SocketLoop::post(impl_->executor_, [impl = impl_] {
        // A connection that `end` closed goes on by itself until the peer has taken every byte and closed
        // (or the tail gives up); cutting it here would reset the connection and cost the peer what it has
        // not read yet. Its pending read and timer keep it alive until then.
        if (impl->connection_.draining()) return;
        impl->close(std::nullopt);
    });
}

void AsyncTcpSocket::failSecondBindsForTesting(int count) { TcpListener::failSecondBindsForTesting(count); }

std::uint64_t AsyncTcpSocket::postsForTesting() { return SocketLoop::posts(); }

std::shared_ptr<AsyncTcpSocketDelegate> AsyncTcpSocket::delegate() const { return delegate_.lock(); }

void AsyncTcpSocket::setDelegate(std::weak_ptr<AsyncTcpSocketDelegate> delegate) {
    SocketLoop::checkThread("setDelegate");
    delegate_ = std::move(delegate);
}

Status AsyncTcpSocket::connect(const std::optional<std::string>& host, std::uint16_t port,
                               const std::optional<std::string>& interface) {
    const Impl::InRequest inRequest(*impl_, "connect");
    return impl_->connect(host, port, interface);
}

Status AsyncTcpSocket::accept(const std::optional<std::string>& interfaceDescription, std::uint16_t port) {
    const Impl::InRequest inRequest(*impl_, "accept");
    return impl_->accept(interfaceDescription, port);
}

void AsyncTcpSocket::startTLS(TlsSettings settings) {
    const Impl::InRequest inRequest(*impl_, "startTLS");
    impl_->startTLS(settings);
}

void AsyncTcpSocket::setReading(bool on) {
    const Impl::InRequest inRequest(*impl_, "setReading");
    impl_->setReading(on);
}

bool AsyncTcpSocket::isReading() const {
    SocketLoop::checkThread("isReading");
    return impl_->connection_.reading();
}

bool AsyncTcpSocket::write(std::vector<std::uint8_t> data, long tag) {
    const Impl::InRequest inRequest(*impl_, "write");
    if (data.empty()) return false;
    return impl_->write(std::move(data), tag);
}

void AsyncTcpSocket::disconnectAfterWriting() {
    const Impl::InRequest inRequest(*impl_, "disconnectAfterWriting");
    impl_->disconnectAfterWriting();
}

void AsyncTcpSocket::disconnect() {
    if (!Queue::isMainThread()) {
        // Never waits for the loop: a main thread that waits for the caller would deadlock.
        impl_->closeAsked_ = true;
        SocketLoop::post(impl_->executor_, [impl = impl_] { impl->close(std::nullopt); });
        return;
    }
    const Impl::InRequest inRequest(*impl_, "disconnect");
    impl_->close(std::nullopt);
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

}  // namespace quenlet
