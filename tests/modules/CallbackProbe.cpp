/*
 * Builds callbacks whose call and release closures share the probe's record, so what happened
 * stays readable after the callback is gone; every access takes the record's mutex.
 */
#include "modules/CallbackProbe.h"

#include <thread>

namespace quenlet::test {

Callback CallbackProbe::make(std::chrono::microseconds busy) {
    return Callback(
        [record = record_, busy](Value args) {
            // Sleeping before locking lets two concurrent calls overlap inside the callback.
            if (busy.count() > 0) std::this_thread::sleep_for(busy);
            std::lock_guard lock(record->mutex);
            record->calls.push_back(std::move(args));
        },
        [record = record_] {
            std::lock_guard lock(record->mutex);
            record->released = true;
        });
}

std::vector<Value> CallbackProbe::calls() const {
    std::lock_guard lock(record_->mutex);
    return record_->calls;
}

int CallbackProbe::callCount() const { return static_cast<int>(calls().size()); }

bool CallbackProbe::released() const {
    std::lock_guard lock(record_->mutex);
    return record_->released;
}

}  // namespace quenlet::test
