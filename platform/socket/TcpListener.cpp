#include "platform/socket/TcpListener.h"

#include "platform/foundation/Log.h"

#include <asio/ip/v6_only.hpp>

#include <atomic>
#include <cerrno>
#include <string>

namespace quenlet {
namespace {

using tcp = asio::ip::tcp;

constexpr int kPortRetries = 8;
// How long a listener waits before accepting again when the system is out of descriptors or memory.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Binds that tests make fail: the next this many binds of a listener's second address answer
// "address in use", as a port that the first family chose can be taken in the other.
std::atomic<int> gFailedSecondBinds{0};

bool isTransientAcceptError(const std::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::would_block ||
           ec == asio::error::try_again;
}

// Out of descriptors or memory: the pending connection stays queued, and accepting can succeed again once
// some are freed.
bool isResourceAcceptError(const std::error_code& ec) {
    if (ec.category() != asio::error::get_system_category()) return false;
    const int code = ec.value();
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

// The address (or its whole family) does not exist on this machine, such as ::1 where IPv6 is off.
bool isMissingAddress(const std::error_code& ec) {
    return (ec.category() == asio::error::get_system_category() && ec.value() == EADDRNOTAVAIL) ||
           ec == asio::error::address_family_not_supported;
}

std::error_code bindOne(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool second) {
    std::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && second && gFailedSecondBinds.load() > 0 && gFailedSecondBinds.fetch_sub(1) > 0)
        ec = asio::error::address_in_use;
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
}

}  // namespace

TcpListener::TcpListener(asio::any_io_executor executor, Handlers handlers)
    : executor_(std::move(executor)), handlers_(std::move(handlers)) {}

// A timer's cancel throws only when the reactor itself fails, and then ending the process is the right answer.
TcpListener::~TcpListener() { closeAcceptors(); }  // NOLINT(bugprone-exception-escape): see above

void TcpListener::failSecondBindsForTesting(int count) { gFailedSecondBinds.store(count); }

std::error_code TcpListener::listen(const std::vector<asio::ip::address>& addresses, std::uint16_t port) {
    std::error_code ec;
    for (int attempt = 0; attempt < kPortRetries; ++attempt) {
        ec = bindAll(addresses, port);
        if (!ec || port != 0 || ec != asio::error::address_in_use) break;
    }
    if (ec) {
        discardAcceptors();
        return ec;
    }
    state_ = State::Listening;
    for (auto& acceptor : acceptors_) acceptNext(*acceptor);
    return {};
}

std::error_code TcpListener::bindAll(const std::vector<asio::ip::address>& addresses, std::uint16_t port) {
    discardAcceptors();
    std::error_code missing;
    for (const auto& address : addresses) {
        auto acceptor = std::make_unique<Acceptor>(executor_);
        const std::error_code ec = bindOne(acceptor->socket, tcp::endpoint(address, port), !acceptors_.empty());
        if (ec && isMissingAddress(ec) && addresses.size() > 1) {
            missing = ec;
            continue;
        }
        if (ec) {
            discardAcceptors();
            return ec;
        }
        if (port == 0) port = acceptor->socket.local_endpoint().port();
        acceptors_.push_back(std::move(acceptor));
    }
    return acceptors_.empty() ? missing : std::error_code();
}

void TcpListener::close() {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    closeAcceptors();
}

void TcpListener::closeAcceptors() {
    std::error_code ignored;
    for (auto& acceptor : acceptors_) {
        acceptor->socket.close(ignored);
        acceptor->pause.cancel();
    }
}

// Drops the listening sockets of a bind that failed; no accept was ever armed on them.
void TcpListener::discardAcceptors() {
    closeAcceptors();
    acceptors_.clear();
}

std::vector<tcp::endpoint> TcpListener::localEndpoints() const {
    std::vector<tcp::endpoint> out;
    if (state_ != State::Listening) return out;
    for (const auto& acceptor : acceptors_) {
        std::error_code ec;
        const auto endpoint = acceptor->socket.local_endpoint(ec);
        if (!ec) out.push_back(endpoint);
    }
    return out;
}

void TcpListener::acceptNext(Acceptor& acceptor) {
    acceptor.socket.async_accept(
        executor_, [self = shared_from_this(), &acceptor](const std::error_code& ec, tcp::socket peer) mutable {
            if (self->state_ != State::Listening) return;
            if (ec) {
                if (isTransientAcceptError(ec)) return self->acceptNext(acceptor);
                if (isResourceAcceptError(ec)) return self->pauseAccepting(acceptor, ec);
                return self->handlers_.failed(ec);
            }
            if (self->starved_) {
                self->starved_ = false;
                QUENLET_LOG_WARN("listener on port " + std::to_string(self->port()) + " accepts again");
            }
            // Armed before the report: the receiver may close the listener from inside it.
            self->acceptNext(acceptor);
            self->handlers_.accepted(std::move(peer));
        });
}

// Waits a little and accepts again; polling at once would spin while the shortage lasts. Logged once per
// shortage, not once per try.
void TcpListener::pauseAccepting(Acceptor& acceptor, const std::error_code& ec) {
    if (!starved_) {
        starved_ = true;
        QUENLET_LOG_WARN("listener on port " + std::to_string(port()) + " cannot accept (" + ec.message() +
                         "); it keeps listening and tries again");
    }
    acceptor.pause.expires_after(kAcceptPause);
    acceptor.pause.async_wait([self = shared_from_this(), &acceptor](const std::error_code& waited) {
        if (waited || self->state_ != State::Listening) return;
        self->acceptNext(acceptor);
    });
}

std::uint16_t TcpListener::port() const {
    std::error_code ec;
    return acceptors_.empty() ? 0 : acceptors_.front()->socket.local_endpoint(ec).port();
}

}  // namespace quenlet
