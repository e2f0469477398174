#pragma once

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <functional>

namespace quenlet {

// The answer to one trust question, given at most once from any thread and taken on the socket's loop.
// Dropped unanswered, it answers no, so a handshake never waits on a question nobody can answer any more.
class TrustAnswer {
public:
    TrustAnswer(asio::any_io_executor on, std::function<void(bool)> take);
    ~TrustAnswer();
    TrustAnswer(const TrustAnswer&) = delete;
    TrustAnswer& operator=(const TrustAnswer&) = delete;

    void give(bool yes);

private:
    const asio::any_io_executor executor_;
    const std::function<void(bool)> take_;
    std::atomic<bool> given_{false};
};

}  // namespace quenlet
