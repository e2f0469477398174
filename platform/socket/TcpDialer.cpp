/*
 * Drives one connection attempt as a small state machine. `dial` resolves the host, or posts a
 * numeric address straight to `onResolved`. `onResolved` keeps the endpoints whose family the
 * local interface can serve, and `tryConnect` walks them by index, opening a fresh socket for
 * each. Every asynchronous step checks `state_` first, so a result that arrives after `cancel`,
 * success or failure is dropped. Only `fail` and the connected handler report an outcome.
 */
#include "platform/socket/TcpDialer.h"

#include "platform/socket/AsyncTcpSocketError.h"
#include "platform/socket/SocketLoop.h"

namespace quenlet {

using tcp = asio::ip::tcp;

TcpDialer::TcpDialer(asio::any_io_executor executor, std::optional<LocalInterface> local, Handlers handlers)
    : executor_(std::move(executor)), local_(std::move(local)), handlers_(std::move(handlers)), socket_(executor_) {}

// The look-up goes with the dialer: its queries are dropped and its resolver sockets closed.
TcpDialer::~TcpDialer() {
    if (lookup_) lookup_->cancel();
}

void TcpDialer::dial(const std::string& host, std::uint16_t port) {
    state_ = State::Resolving;
    if (const auto address = HostLookup::numeric(host)) {
        // Posted, as a look-up's answer would be: the outcome never comes inside `dial`.
        SocketLoop::post(executor_, [self = shared_from_this(), target = tcp::endpoint(*address, port)] {
            self->onResolved({}, {target});
        });
        return;
    }
    // Held weakly: the look-up must not keep a released dialer alive.
    lookup_ =
        HostLookup::start(host, port, executor_,
                          [weak = weak_from_this()](const std::error_code& ec, const HostLookup::Endpoints& endpoints) {
                              if (const auto self = weak.lock()) self->onResolved(ec, endpoints);
                          });
}

void TcpDialer::cancel() {
    // Once an outcome is reported there is nothing left to stop, and leaving the state alone keeps
    // `state()` showing that outcome.
    if (state_ == State::Connected || state_ == State::Failed) return;
    state_ = State::Cancelled;
    // Taken back at once: a look-up nobody waits for asks the name servers nothing more.
    if (lookup_) lookup_->cancel();
    lookup_.reset();
    std::error_code ignored;
    socket_.close(ignored);
}

void TcpDialer::onResolved(const std::error_code& ec, const HostLookup::Endpoints& endpoints) {
    // A look-up answer after `cancel`, or a second answer once connecting has begun, is ignored
    // here; this is how `cancel` keeps the outcome from being reported.
    if (state_ != State::Resolving) return;
    lookup_.reset();
    if (ec) return fail(AsyncTcpSocketError::fromErrorCode(ec));
    for (const auto& endpoint : endpoints) {
        // With a named interface, only endpoints of a family it has an address for are kept: an
        // interface with only an IPv4 address drops every IPv6 result. `anyAddress` keeps all of
        // them.
        if (local_ && !local_->anyAddress) {
            if (endpoint.address().is_v4() && !local_->v4) continue;
            if (endpoint.address().is_v6() && !local_->v6) continue;
        }
        candidates_.push_back(endpoint);
    }
    // Reached when every resolved endpoint was of a family the interface lacks.
    if (candidates_.empty()) return fail(AsyncTcpSocketError::noAddressOfFamily());
    state_ = State::Connecting;
    tryConnect(0);
}

void TcpDialer::tryConnect(std::size_t index) {
    // Past the last candidate, the most recent attempt's error is reported: with two endpoints
    // both refused, index 2 reports the second refusal.
    if (index >= candidates_.size()) return fail(AsyncTcpSocketError::fromErrorCode(lastError_));
    const tcp::endpoint& target = candidates_[index];
    std::error_code ec;
    // Closing first drops the socket of the previous failed attempt, since the next candidate may
    // need another protocol family.
    socket_.close(ec);
    socket_.open(target.protocol(), ec);
    if (!ec && local_) bindLocal(target, ec);
    if (ec) {
        lastError_ = ec;
        // A socket that cannot be opened or bound counts as a failed candidate, and the next one
        // is tried at once, synchronously.
        return tryConnect(index + 1);
    }
    socket_.async_connect(target, [self = shared_from_this(), index](const std::error_code& result) {
        // After `cancel` closes the socket, the pending connect still completes with an error;
        // this check keeps it from trying further candidates.
        if (self->state_ != State::Connecting) return;
        if (result) {
            self->lastError_ = result;
            return self->tryConnect(index + 1);
        }
        self->state_ = State::Connected;
        // The socket is moved out to the receiver; the dialer keeps only the moved-from socket.
        self->handlers_.connected(std::move(self->socket_));
    });
}

void TcpDialer::bindLocal(const tcp::endpoint& target, std::error_code& ec) {
    // The any address with port 0 is what the system picks anyway, so no bind is needed.
    if (local_->anyAddress && local_->port == 0) return;
    asio::ip::address address;
    if (local_->anyAddress) {
        address = target.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                           : asio::ip::address(asio::ip::address_v6::any());
    } else {
        // `onResolved` kept only targets of a family the interface has an address for, so the
        // optional dereferenced here is set.
        address = target.address().is_v4() ? asio::ip::address(*local_->v4) : asio::ip::address(*local_->v6);
    }
    // A fixed local port may still be in TIME_WAIT from an earlier connection.
    if (local_->port != 0) socket_.set_option(tcp::socket::reuse_address(true), ec);
    if (!ec) socket_.bind(tcp::endpoint(address, local_->port), ec);
}

void TcpDialer::fail(Error error) {
    // Set before the handler runs, so a `cancel` from inside it returns early.
    state_ = State::Failed;
    std::error_code ignored;
    socket_.close(ignored);
    handlers_.failed(std::move(error));
}

}  // namespace quenlet
