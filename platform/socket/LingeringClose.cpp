#include "platform/socket/LingeringClose.h"

#include <chrono>

namespace quenlet {
namespace {

// How long a connection closed by `end` keeps reading for the peer's own close before it is dropped.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kDrainBufferSize = 4096;

}  // namespace

LingeringClose::LingeringClose(const asio::any_io_executor& executor, asio::ip::tcp::socket& socket)
    : socket_(socket), timer_(executor) {}

void LingeringClose::start(const std::shared_ptr<void>& keepAlive) {
    std::error_code ignored;
    socket_.cancel(ignored);
    state_ = State::Draining;
    timer_.expires_after(kLinger);
    timer_.async_wait([this, keepAlive](const std::error_code& ec) {
        if (!ec && draining()) cut();
    });
    drain(keepAlive);
}

void LingeringClose::drain(const std::shared_ptr<void>& keepAlive) {
    if (buffer_.empty()) buffer_.resize(kDrainBufferSize);
    socket_.async_read_some(asio::buffer(buffer_), [this, keepAlive](const std::error_code& ec, std::size_t) {
        if (!draining()) return;
        if (ec) return cut();
        drain(keepAlive);
    });
}

void LingeringClose::cut() {
    state_ = State::Done;
    timer_.cancel();
    std::error_code ignored;
    socket_.close(ignored);
}

}  // namespace quenlet
