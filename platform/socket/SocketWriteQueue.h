#pragma once

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <list>
#include <optional>
#include <vector>

namespace quenlet {

// The writes of a connection waiting to go out, and the tags of those that went out whole and are not
// reported yet. Ready writes go out together in one gathered send (bounded), so many small writes do not
// cost a system call each; each is still reported on its own, in order.
//
// The bytes queued are bounded per queue and across the process: many peers that stop reading must not be
// able to make the host hold, together, far more than any one of them could. The process-wide count is
// kept exactly: bytes leave it when their write is out whole, when the queue drops them and when the queue
// goes. Safe to use from queues on different threads; one queue is used from one thread at a time.
class SocketWriteQueue {
public:
    // The bytes all queues of the process may hold together.
    static constexpr std::size_t kMaxProcessQueuedBytes = std::size_t{256} * 1024 * 1024;

    // The bytes one queue may hold: a peer that stops reading must not be able to make the host hold
    // everything the script goes on writing.
    static constexpr std::size_t kMaxQueuedBytes = std::size_t{64} * 1024 * 1024;

    enum class Push { Queued, OverQueueBound, OverProcessBound };

    explicit SocketWriteQueue(std::size_t maxQueuedBytes = kMaxQueuedBytes) : maxQueuedBytes_(maxQueuedBytes) {}
    ~SocketWriteQueue();
    SocketWriteQueue(const SocketWriteQueue&) = delete;
    SocketWriteQueue& operator=(const SocketWriteQueue&) = delete;

    // Nothing is queued when the write would take this queue or the process past its bound.
    Push push(std::vector<std::uint8_t> data, long tag);
    bool empty() const { return writes_.empty(); }
    std::size_t maxQueuedBytes() const { return maxQueuedBytes_; }
    std::size_t size() const { return writes_.size(); }
    // The bytes of the writes not yet out whole.
    std::size_t queuedBytes() const { return queuedBytes_; }

    // Gathers the buffers of up to `limit` writes from the front for the next send (within the bounds of one
    // send); returns their bytes.
    std::size_t gather(std::size_t limit = SIZE_MAX);
    std::size_t gatheredCount() const { return gatheredCount_; }
    // A gathered send is under way: gathered, and neither completed nor dropped.
    bool sending() const { return gatheredCount_ > 0; }
    const std::vector<asio::const_buffer>& gathered() const { return gathered_; }
    // Sends what the kernel takes at once; true when all `bytes` went. What was sent is taken off the front
    // of the gathered buffers, so the send that waits carries on from there; an error is left for it.
    bool sendNow(asio::ip::tcp::socket& socket, std::size_t bytes);
    // The first `count` writes went out whole: their tags wait to be reported. Ends the gathered send.
    void complete(std::size_t count);
    // The tag of the oldest write out and not yet reported.
    std::optional<long> takeWritten();
    // Drops the writes not yet out, and the gathered send; those out stay to be reported.
    void clear();

    // The bytes all queues of the process hold now, and the bound on them (lowered by tests; 0 restores it).
    static std::size_t processQueuedBytes();
    static std::size_t processBound();
    static void setProcessBoundForTesting(std::size_t bound);

private:
    struct Pending {
        std::vector<std::uint8_t> data;
        long tag;
    };

    void release(std::size_t bytes);

    const std::size_t maxQueuedBytes_;
    std::list<Pending> writes_;  // a list: an idle socket keeps no storage for it
    std::list<long> written_;
    std::size_t queuedBytes_ = 0;               // the bytes in `writes_`
    std::vector<asio::const_buffer> gathered_;  // the buffers of the send in flight
    std::size_t gatheredCount_ = 0;
};

}  // namespace quenlet
