#pragma once

#include "platform/foundation/Error.h"
#include "platform/socket/HostLookup.h"
#include "platform/socket/InterfaceResolver.h"

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quenlet {

// The connecting side of a socket: looks the host up (a numeric address needs no look-up), then tries the
// addresses in turn, each from the local interface when one is named, until one answers. The socket it
// connects is its own until then and is handed over with the success. Its outcome comes once, never from
// inside `dial`, and not at all after `cancel`. Everything runs on the executor it is given.
class TcpDialer : public std::enable_shared_from_this<TcpDialer> {
public:
    enum class State { Idle, Resolving, Connecting, Connected, Failed, Cancelled };

    struct Handlers {
        std::function<void(asio::ip::tcp::socket)> connected;
        std::function<void(Error)> failed;
    };

    TcpDialer(asio::any_io_executor executor, std::optional<LocalInterface> local, Handlers handlers);
    ~TcpDialer();
    TcpDialer(const TcpDialer&) = delete;
    TcpDialer& operator=(const TcpDialer&) = delete;

    void dial(const std::string& host, std::uint16_t port);
    // Stops the attempt under way, closing its socket or dropping its look-up; nothing is reported.
    void cancel();

    State state() const { return state_; }

private:
    void onResolved(const std::error_code& ec, const HostLookup::Endpoints& endpoints);
    void tryConnect(std::size_t index);
    void bindLocal(const asio::ip::tcp::endpoint& target, std::error_code& ec);
    void fail(Error error);

    asio::any_io_executor executor_;
    std::optional<LocalInterface> local_;
    Handlers handlers_;
    State state_ = State::Idle;
    std::shared_ptr<HostLookup> lookup_;
    asio::ip::tcp::socket socket_;
    std::vector<asio::ip::tcp::endpoint> candidates_;
    std::error_code lastError_ = asio::error::host_not_found;
};

}  // namespace quenlet
