#include "platform/foundation/IdleTrim.h"

#include "platform/foundation/Queue.h"

#include <malloc.h>

namespace quenlet {

IdleTrim::IdleTrim(std::function<void()> beforeTrim)
    : beforeTrim_(std::move(beforeTrim)), timer_(Queue::mainContext()) {}

// The handler of a cancelled wait still runs, with an error, and then touches nothing of this object.
IdleTrim::~IdleTrim() { timer_.cancel(); }

void IdleTrim::arm() {
    armed_ = true;
    workAtArm_ = work_;
    timer_.expires_after(kQuiet);
    timer_.async_wait([this](const std::error_code& ec) {
        if (!ec) check();
    });
}

void IdleTrim::check() {
    armed_ = false;
    if (work_ != workAtArm_) {  // still busy: look again once it has been quiet
        arm();
        return;
    }
    work_ = 0;
    if (beforeTrim_) beforeTrim_();
    trimHeap();
}

void IdleTrim::shareOneArena() { ::mallopt(M_ARENA_MAX, 1); }

bool IdleTrim::trimHeap() {
    const struct mallinfo2 info = ::mallinfo2();
    if (info.fordblks < kFreeBytesWorthTrim) return false;
    ::malloc_trim(0);
    return true;
}

}  // namespace quenlet
