#include "modules/CallbackProbe.h"

namespace quenlet::test {

Callback CallbackProbe::make() {
    return Callback(
        [record = record_](Value args) {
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
