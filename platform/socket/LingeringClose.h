#pragma once

// asio picks its aligned allocator by whether <cstdlib> was seen first; every file must agree.
#include <cstdlib>

#include "platform/foundation/Error.h"

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quenlet {

// The tail of a connection that `end` closed: its FIN is out. It first waits until the peer has taken every
// byte written (flushing), reading and discarding what the peer still sends, then goes on reading until the
// peer closes too or a short while has passed (draining). Closing outright would answer anything the peer
// still sends with a reset, and a reset can cost the peer the data it has not read yet. It works on its
// owner's socket; the owner hands it the object that keeps that socket alive, so the tail goes on after the
// owner is released. Runs on the socket's executor only.
class LingeringClose {
public:
    enum class State { Idle, Flushing, Draining, Done };
    // The flush is over: without an error every byte reached the peer (and the tail drains on), with one the
    // socket is closed and bytes were lost.
    using Flushed = std::function<void(std::optional<Error>)>;

    LingeringClose(const asio::any_io_executor& executor, asio::ip::tcp::socket& socket);
    LingeringClose(const LingeringClose&) = delete;
    LingeringClose& operator=(const LingeringClose&) = delete;

    // Cancels the reads and writes under way (they end as cancelled) and flushes: done when the kernel's
    // count of unsent bytes is 0; given up when that count does not fall for a while, or the whole wait
    // takes too long. `flushed` is not called when the tail is cut first.
    void flush(const std::shared_ptr<void>& keepAlive, Flushed flushed);
    // Cancels the reads and writes under way (they end as cancelled) and starts draining.
    void start(const std::shared_ptr<void>& keepAlive);
    // Closes the socket now, whatever the tail was doing.
    void cut();

    bool draining() const { return state_ == State::Flushing || state_ == State::Draining; }

    // Shortens the time a flush waits for progress; zero restores it.
    static void setNoProgressLimitForTesting(std::chrono::milliseconds limit);

private:
    void drain(const std::shared_ptr<void>& keepAlive);
    void linger(const std::shared_ptr<void>& keepAlive);
    void check(const std::shared_ptr<void>& keepAlive, const std::error_code& readError = {});
    void giveUp(Error error);
    void finish(std::optional<Error> error);

    asio::ip::tcp::socket& socket_;
    asio::steady_timer timer_;
    State state_ = State::Idle;
    std::vector<char> buffer_;  // made only when the tail starts
    Flushed flushed_;
    bool peerEnded_ = false;  // the peer's FIN came while flushing
    std::size_t leastUnsent_ = 0;
    std::chrono::steady_clock::time_point flushStarted_;
    std::chrono::steady_clock::time_point lastProgress_;
    std::chrono::milliseconds pollEvery_{};
};

}  // namespace quenlet
