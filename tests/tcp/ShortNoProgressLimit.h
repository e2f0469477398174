#pragma once

#include "platform/socket/LingeringClose.h"

#include <chrono>

namespace quenlet::test {

// Shortens, for one test, how long the tail of `end` waits for a peer that takes nothing.
class ShortNoProgressLimit {
public:
    explicit ShortNoProgressLimit(std::chrono::milliseconds limit) {
        LingeringClose::setNoProgressLimitForTesting(limit);
    }
    ~ShortNoProgressLimit() { LingeringClose::setNoProgressLimitForTesting(std::chrono::milliseconds(0)); }
    ShortNoProgressLimit(const ShortNoProgressLimit&) = delete;
    ShortNoProgressLimit& operator=(const ShortNoProgressLimit&) = delete;
};

}  // namespace quenlet::test
