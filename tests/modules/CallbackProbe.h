#pragma once

#include "platform/bridge/Callback.h"

#include <chrono>
#include <mutex>
#include <vector>

namespace quenlet::test {

// Makes a real one-shot callback and records what happens to it: each call's arguments, and whether the
// callback was released (its last copy gone).
class CallbackProbe {
public:
    // `busy`: how long each call takes, so that a second caller arrives while the first is inside.
    Callback make(std::chrono::microseconds busy = {});

    std::vector<Value> calls() const;
    int callCount() const;
    bool released() const;

private:
    struct Record {
        std::mutex mutex;
        std::vector<Value> calls;
        bool released = false;
    };
    std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

}  // namespace quenlet::test
