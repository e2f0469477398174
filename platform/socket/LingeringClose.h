#pragma once

// asio picks its aligned allocator by whether <cstdlib> was seen first; every file must agree.
#include <cstdlib>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <memory>
#include <vector>

namespace quenlet {

// The tail of a connection that `end` closed: its FIN is out, and it goes on reading and discarding until
// the peer closes too or a short while has passed. Closing outright would answer anything the peer still
// sends with a reset, and a reset can cost the peer the data it has not read yet. It works on its owner's
// socket; the owner hands it the object that keeps that socket alive, so the drain goes on after the owner
// is released. Runs on the socket's executor only.
class LingeringClose {
public:
    enum class State { Idle, Draining, Done };

    LingeringClose(const asio::any_io_executor& executor, asio::ip::tcp::socket& socket);
    LingeringClose(const LingeringClose&) = delete;
    LingeringClose& operator=(const LingeringClose&) = delete;

    // Cancels the reads and writes under way (they end as cancelled) and starts draining.
    void start(const std::shared_ptr<void>& keepAlive);
    // Closes the socket now, draining or not.
    void cut();

    bool draining() const { return state_ == State::Draining; }

private:
    void drain(const std::shared_ptr<void>& keepAlive);

    asio::ip::tcp::socket& socket_;
    asio::steady_timer timer_;
    State state_ = State::Idle;
    std::vector<char> buffer_;  // made only when a drain starts
};

}  // namespace quenlet
