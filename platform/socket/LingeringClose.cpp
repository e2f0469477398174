#include "platform/socket/LingeringClose.h"

#include "platform/socket/AsyncTcpSocketError.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>

namespace quenlet {
namespace {

using Clock = std::chrono::steady_clock;

// How long the peer may take no bytes at all before the wait of `end` gives up: a peer that reads, however
// slowly, takes some within this.
constexpr auto kNoProgressLimit = std::chrono::seconds(20);
// The longest the wait of `end` may take in all, for a peer that takes a trickle forever; generous for slow
// links.
constexpr auto kWaitLimit = std::chrono::minutes(10);
// The count of unsent bytes is asked often at first, so a peer that reads at once hears the close at once,
// then less and less often.
constexpr auto kFirstPoll = std::chrono::milliseconds(5);
constexpr auto kLongestPoll = std::chrono::milliseconds(200);
// How long a flushed connection keeps reading for the peer's own close before it is dropped.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kDrainBufferSize = 4096;

std::atomic<std::chrono::milliseconds::rep> noProgressLimitOverride{0};

std::chrono::milliseconds noProgressLimit() {
    const auto shortened = std::chrono::milliseconds(noProgressLimitOverride.load(std::memory_order_relaxed));
    return shortened.count() > 0 ? shortened : kNoProgressLimit;
}

}  // namespace

LingeringClose::LingeringClose(const asio::any_io_executor& executor, asio::ip::tcp::socket& socket)
    : socket_(socket), timer_(executor) {}

void LingeringClose::setNoProgressLimitForTesting(std::chrono::milliseconds limit) {
    noProgressLimitOverride = limit.count();
}

void LingeringClose::watch(const std::shared_ptr<void>& keepAlive, Progress progress, Finished gaveUp) {
    state_ = State::Sending;
    progress_ = std::move(progress);
    finished_ = std::move(gaveUp);
    lastUnsent_ = std::numeric_limits<std::size_t>::max();
    lastMoved_ = 0;
    started_ = lastProgress_ = Clock::now();
    pollEvery_ = kFirstPoll;
    poll(keepAlive);
}

void LingeringClose::flush(const std::shared_ptr<void>& keepAlive, Finished flushed) {
    std::error_code ignored;
    socket_.cancel(ignored);
    if (state_ != State::Sending) {
        lastUnsent_ = std::numeric_limits<std::size_t>::max();
        started_ = lastProgress_ = Clock::now();
    }
    state_ = State::Flushing;
    finished_ = std::move(flushed);
    peerEnded_ = false;
    pollEvery_ = kFirstPoll;
    drain(keepAlive);
    check(keepAlive);
}

void LingeringClose::linger(const std::shared_ptr<void>& keepAlive) {
    state_ = State::Draining;
    timer_.expires_after(kLinger);
    timer_.async_wait([this, keepAlive](const std::error_code& ec) {
        if (!ec && state_ == State::Draining) cut();
    });
}

void LingeringClose::drain(const std::shared_ptr<void>& keepAlive) {
    if (buffer_.empty()) buffer_.resize(kDrainBufferSize);
    socket_.async_read_some(asio::buffer(buffer_), [this, keepAlive](const std::error_code& ec, std::size_t) {
        if (!draining()) return;
        if (!ec) return drain(keepAlive);
        if (state_ == State::Draining) return cut();
        // Flushing. The peer's FIN says it sends no more, not that it has taken everything: wait on.
        if (ec == asio::error::eof) {
            peerEnded_ = true;
            return;
        }
        check(keepAlive, ec);
    });
}

// Asks the kernel how many bytes the peer has not acknowledged yet (the FIN counts as one). The count
// falls only while the peer takes bytes; while writes still go out, the connection hands the kernel more
// only once the peer has taken some.
void LingeringClose::check(const std::shared_ptr<void>& keepAlive, const std::error_code& readError) {
    int count = 0;
    if (::ioctl(socket_.native_handle(), SIOCOUTQ, &count) != 0) return giveUp(AsyncTcpSocketError::posix(errno));
    const auto unsent = static_cast<std::size_t>(std::max(count, 0));
    if (state_ == State::Flushing && unsent == 0) {
        // Nothing more comes from a peer that has closed as well, or over a broken connection.
        if (peerEnded_ || readError) {
            cut();
        } else {
            linger(keepAlive);
        }
        return finish(std::nullopt);
    }
    // The connection broke with bytes still unsent: they are lost.
    if (readError) return giveUp(AsyncTcpSocketError::fromErrorCode(readError));
    const auto now = Clock::now();
    const std::uint64_t moved = progress_.moved ? progress_.moved() : 0;
    const bool waitingHere = progress_.waitingHere && progress_.waitingHere();
    if (unsent < lastUnsent_ || moved > lastMoved_ || waitingHere) lastProgress_ = now;
    lastUnsent_ = unsent;
    lastMoved_ = moved;
    using Stall = AsyncTcpSocketError::Stall;
    const std::size_t undelivered = unsent + (progress_.held ? progress_.held() : 0);
    if (now - lastProgress_ >= noProgressLimit())
        return giveUp(AsyncTcpSocketError::endNotDelivered(Stall::NoProgress, undelivered));
    if (now - started_ >= kWaitLimit) return giveUp(AsyncTcpSocketError::endNotDelivered(Stall::TooLong, undelivered));
    poll(keepAlive);
}

void LingeringClose::poll(const std::shared_ptr<void>& keepAlive) {
    timer_.expires_after(pollEvery_);
    pollEvery_ = std::min(pollEvery_ * 2, kLongestPoll);
    timer_.async_wait([this, keepAlive](const std::error_code& ec) {
        if (!ec && (state_ == State::Sending || state_ == State::Flushing)) check(keepAlive);
    });
}

void LingeringClose::giveUp(Error error) {
    cut();
    finish(std::move(error));
}

void LingeringClose::finish(std::optional<Error> error) {
    auto finished = std::move(finished_);
    finished_ = nullptr;
    progress_ = {};
    if (finished) finished(std::move(error));
}

void LingeringClose::cut() {
    state_ = State::Done;
    timer_.cancel();
    std::error_code ignored;
    socket_.close(ignored);
}

}  // namespace quenlet
