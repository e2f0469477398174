#pragma once

#include "platform/foundation/Error.h"

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quenlet {

// The close of `end` and its tail. While the queued writes go out, and a TLS handshake ahead of them, it
// watches that the peer keeps taking part (sending). Once the FIN is out it waits until the peer has taken
// every byte written (flushing), reading and discarding what the peer still sends, then goes on reading
// until the peer closes too or a short while has passed (draining). Closing outright would answer anything
// the peer still sends with a reset, and a reset can cost the peer the data it has not read yet. Sending and
// flushing give up when the peer takes nothing for a while, or when the whole wait takes too long. It works
// on its owner's socket; the owner hands it the object that keeps that socket alive, so the tail goes on
// after the owner is released. Runs on the socket's executor only.
class LingeringClose {
public:
    enum class State { Idle, Sending, Flushing, Draining, Done };
    // The wait is over: without an error every byte reached the peer (and the tail drains on), with one the
    // socket is closed and bytes were lost.
    using Finished = std::function<void(std::optional<Error>)>;
    // What the connection tells the watch of `end`, each asked afresh at every look.
    struct Progress {
        // The bytes the connection has moved so far: handed to the kernel, and those of the TLS handshake.
        std::function<std::uint64_t()> moved;
        // The bytes of the writes it still holds, not yet out whole.
        std::function<std::size_t()> held;
        // True while it waits on this side (the trust store, the receiver's trust answer), not on the peer.
        std::function<bool()> waitingHere;
    };

    LingeringClose(const asio::any_io_executor& executor, asio::ip::tcp::socket& socket);
    LingeringClose(const LingeringClose&) = delete;
    LingeringClose& operator=(const LingeringClose&) = delete;

    // The queued writes of `end` are going out, a TLS handshake first if one is under way: the peer takes
    // part while the kernel's count of unsent bytes falls or the connection moves more. `gaveUp` hears the
    // error when it does not (the socket is closed then); it is not called once the flush has started or the
    // tail is cut.
    void watch(const std::shared_ptr<void>& keepAlive, Progress progress, Finished gaveUp);
    bool watching() const { return state_ != State::Idle; }
    // After the FIN: cancels the reads and writes under way (they end as cancelled) and waits until the
    // kernel's count of unsent bytes is 0, giving up as `watch` does; the time bound counts from the watch.
    // `flushed` is not called when the tail is cut first.
    void flush(const std::shared_ptr<void>& keepAlive, Finished flushed);
    // Closes the socket now, whatever the tail was doing.
    void cut();

    bool draining() const { return state_ == State::Flushing || state_ == State::Draining; }

    // Shortens the time the wait allows the peer to take nothing; zero restores it.
    static void setNoProgressLimitForTesting(std::chrono::milliseconds limit);

private:
    void drain(const std::shared_ptr<void>& keepAlive);
    void linger(const std::shared_ptr<void>& keepAlive);
    void check(const std::shared_ptr<void>& keepAlive, const std::error_code& readError = {});
    void poll(const std::shared_ptr<void>& keepAlive);
    void giveUp(Error error);
    void finish(std::optional<Error> error);

    asio::ip::tcp::socket& socket_;
    asio::steady_timer timer_;
    State state_ = State::Idle;
    std::vector<char> buffer_;  // made only when the tail starts
    Progress progress_;
    Finished finished_;
    bool peerEnded_ = false;  // the peer's FIN came while flushing
    // The last sample of the kernel's unsent count and of the bytes the connection moved, and when either moved.
    std::size_t lastUnsent_ = 0;
    std::uint64_t lastMoved_ = 0;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point lastProgress_;
    std::chrono::milliseconds pollEvery_{};
};

}  // namespace quenlet
