#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>

namespace quenlet {

// The reads waiting on a socket, oldest first. Consecutive reads under one tag are kept as a single entry
// with a count, so a connection that queues one read per write (always under the same tag) holds one
// entry however many reads it has asked for.
class SocketReadQueue {
public:
    void push(long tag);
    // The tag of the oldest read; none when no read waits.
    std::optional<long> front() const;
    // Completes the oldest read and answers its tag. Only call it when a read waits.
    long pop();
    void clear();

    bool empty() const { return total_ == 0; }
    std::uint64_t size() const { return total_; }
    // How many entries hold those reads: what the queue costs in memory.
    std::size_t entries() const { return runs_.size(); }

private:
    struct Run {
        long tag;
        std::uint64_t count;
    };
    std::list<Run> runs_;  // a list: an idle socket keeps no storage for it
    std::uint64_t total_ = 0;
};

}  // namespace quenlet
