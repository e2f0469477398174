#include "platform/socket/SocketWriteQueue.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>

namespace quenlet {
namespace {

// At most this many bytes (about), and this many writes, go out in one gathered send.
constexpr std::size_t kMaxGatherBytes = std::size_t{256} * 1024;
constexpr std::size_t kMaxGatherWrites = 64;
// The process holds its freed heap memory (the host raises glibc's trim threshold), so once the queues
// have held this much at their peak and have given back most of it, the free memory is handed back to the
// system. Trimming walks the heap, so it is done only then, never on every send.
constexpr std::size_t kTrimAfterPeakBytes = std::size_t{64} * 1024 * 1024;
constexpr std::size_t kTrimWhenBelowPeakPart = 4;  // the count has fallen under a quarter of its peak

std::atomic<std::size_t> processQueued{0};
std::atomic<std::size_t> processPeak{0};  // the count's highest point since the last trim
std::atomic<std::size_t> processBoundOverride{0};

}  // namespace

SocketWriteQueue::~SocketWriteQueue() { clear(); }

std::size_t SocketWriteQueue::processQueuedBytes() { return processQueued.load(); }

std::size_t SocketWriteQueue::processBound() {
    const std::size_t bound = processBoundOverride.load(std::memory_order_relaxed);
    return bound > 0 ? bound : kMaxProcessQueuedBytes;
}

void SocketWriteQueue::setProcessBoundForTesting(std::size_t bound) { processBoundOverride = bound; }

SocketWriteQueue::Push SocketWriteQueue::push(std::vector<std::uint8_t> data, long tag) {
    const std::size_t size = data.size();
    if (size > maxQueuedBytes_ - queuedBytes_) return Push::OverQueueBound;
    // Checked and taken in one step, so two threads never both pass the bound with the room of one.
    const std::size_t bound = processBound();
    std::size_t held = processQueued.load();
    do {
        if (held > bound || size > bound - held) return Push::OverProcessBound;
    } while (!processQueued.compare_exchange_weak(held, held + size));
    const std::size_t total = held + size;
    std::size_t peak = processPeak.load(std::memory_order_relaxed);
    while (total > peak && !processPeak.compare_exchange_weak(peak, total)) {}
    queuedBytes_ += size;
    writes_.push_back(Pending{std::move(data), tag});
    return Push::Queued;
}

// Called once the bytes themselves are freed, so that a trim finds them free.
void SocketWriteQueue::release(std::size_t bytes) {
    if (bytes == 0) return;
    const std::size_t total = processQueued.fetch_sub(bytes) - bytes;
    std::size_t peak = processPeak.load(std::memory_order_relaxed);
    if (peak < kTrimAfterPeakBytes || total >= peak / kTrimWhenBelowPeakPart) return;
    // One thread wins the trim for this peak; the next trim waits for a new peak.
    if (processPeak.compare_exchange_strong(peak, total)) ::malloc_trim(0);
}

std::size_t SocketWriteQueue::gather(std::size_t limit) {
    gathered_.clear();
    std::size_t bytes = 0;
    for (const auto& pending : writes_) {
        if (gathered_.size() == std::min(limit, kMaxGatherWrites) ||
            (bytes > 0 && bytes + pending.data.size() > kMaxGatherBytes))
            break;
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
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        written_.push_back(writes_.front().tag);
        bytes += writes_.front().data.size();
        writes_.pop_front();
    }
    queuedBytes_ -= bytes;
    release(bytes);
    gathered_.clear();
    gatheredCount_ = 0;
}

std::optional<long> SocketWriteQueue::takeWritten() {
    if (written_.empty()) return std::nullopt;
    const long tag = written_.front();
    written_.pop_front();
    return tag;
}

void SocketWriteQueue::clear() {
    writes_.clear();
    gathered_.clear();
    gatheredCount_ = 0;
    const std::size_t bytes = queuedBytes_;
    queuedBytes_ = 0;
    release(bytes);
}

}  // namespace quenlet
