/*
 * Keeps waiting reads as runs of one tag with counts; total_ sums every run's count.
 */
#include "platform/socket/SocketReadQueue.h"

#include <cassert>

namespace quenlet {

void SocketReadQueue::push(long tag) {
    // Pushing tags 5, 5, 7 leaves runs {5,2} and {7,1}, total 3.
    if (!runs_.empty() && runs_.back().tag == tag) {
        ++runs_.back().count;
    } else {
        runs_.push_back(Run{tag, 1});
    }
    ++total_;
}

std::optional<long> SocketReadQueue::front() const {
    if (runs_.empty()) return std::nullopt;
    return runs_.front().tag;
}

long SocketReadQueue::pop() {
    assert(!runs_.empty());
    const long tag = runs_.front().tag;
    // The run leaves once its count hits zero.
    if (--runs_.front().count == 0) runs_.pop_front();
    --total_;
    return tag;
}

void SocketReadQueue::clear() {
    runs_.clear();
    total_ = 0;
}

}  // namespace quenlet
