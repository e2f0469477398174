#pragma once

// asio picks its aligned allocator by whether <cstdlib> was seen first; every file must agree.
#include <cstdlib>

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
class SocketWriteQueue {
public:
    explicit SocketWriteQueue(std::size_t maxQueuedBytes) : maxQueuedBytes_(maxQueuedBytes) {}

    // False, and nothing queued, when the write would take the queue past its bound.
    bool push(std::vector<std::uint8_t> data, long tag);
    bool empty() const { return writes_.empty(); }
    std::size_t size() const { return writes_.size(); }

    // Gathers the buffers of up to `limit` writes from the front for the next send; returns their bytes.
    std::size_t gather(std::size_t limit);
    std::size_t gatheredCount() const { return gatheredCount_; }
    const std::vector<asio::const_buffer>& gathered() const { return gathered_; }
    // Sends what the kernel takes at once; true when all `bytes` went. What was sent is taken off the front
    // of the gathered buffers, so the send that waits carries on from there; an error is left for it.
    bool sendNow(asio::ip::tcp::socket& socket, std::size_t bytes);
    // The first `count` writes went out whole: their tags wait to be reported.
    void complete(std::size_t count);
    // The tag of the oldest write out and not yet reported.
    std::optional<long> takeWritten();
    // Drops the writes not yet out; those out stay to be reported.
    void clear();

private:
    struct Pending {
        std::vector<std::uint8_t> data;
        long tag;
    };

    const std::size_t maxQueuedBytes_;
    std::list<Pending> writes_;  // a list: an idle socket keeps no storage for it
    std::list<long> written_;
    std::size_t queuedBytes_ = 0;               // the bytes in `writes_`
    std::vector<asio::const_buffer> gathered_;  // the buffers of the send in flight
    std::size_t gatheredCount_ = 0;
};

}  // namespace quenlet
