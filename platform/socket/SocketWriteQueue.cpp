#include "platform/socket/SocketWriteQueue.h"

namespace quenlet {
namespace {

// At most this many bytes (about) go out in one gathered send.
constexpr std::size_t kMaxGatherBytes = std::size_t{256} * 1024;

}  // namespace

bool SocketWriteQueue::push(std::vector<std::uint8_t> data, long tag) {
    if (data.size() > maxQueuedBytes_ - queuedBytes_) return false;
    queuedBytes_ += data.size();
    writes_.push_back(Pending{std::move(data), tag});
    return true;
}

std::size_t SocketWriteQueue::gather(std::size_t limit) {
    gathered_.clear();
    std::size_t bytes = 0;
    for (const auto& pending : writes_) {
        if (gathered_.size() == limit || (bytes > 0 && bytes + pending.data.size() > kMaxGatherBytes)) break;
        gathered_.emplace_back(asio::buffer(pending.data));
        bytes += pending.data.size();
    }
    gatheredCount_ = gathered_.size();
    return bytes;
}

bool SocketWriteQueue::sendNow(asio::ip::tcp::socket& socket, std::size_t bytes) {
    std::error_code ec;
    // Asked once per socket: setting the mode is a system call every time.
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    const std::size_t sent = ec ? 0 : socket.write_some(gathered_, ec);
    if (ec) return false;
    if (sent == bytes) return true;
    std::size_t skip = sent;
    auto first = gathered_.begin();
    while (skip > 0 && skip >= first->size()) skip -= (first++)->size();
    gathered_.erase(gathered_.begin(), first);
    if (skip > 0) gathered_.front() += skip;
    return false;
}

void SocketWriteQueue::complete(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        written_.push_back(writes_.front().tag);
        queuedBytes_ -= writes_.front().data.size();
        writes_.pop_front();
    }
}

std::optional<long> SocketWriteQueue::takeWritten() {
    if (written_.empty()) return std::nullopt;
    const long tag = written_.front();
    written_.pop_front();
    return tag;
}

void SocketWriteQueue::clear() {
    writes_.clear();
    queuedBytes_ = 0;
}

}  // namespace quenlet
