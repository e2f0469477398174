#pragma once

#include "platform/foundation/Status.h"

#include <optional>
#include <utility>

namespace quenlet {

// A value, or the failed Status that explains why there is none.
template <class T>
class StatusOr {
public:
    // Implicit, so that a function answering a StatusOr returns its value or its error as they are.
    StatusOr(T value) : value_(std::move(value)) {}
    StatusOr(Error error) : status_(std::move(error)) {}
    // A failure. An ok() status carries no value, so it is taken for a fault of the caller rather than for
    // a success without a value.
    StatusOr(Status status) : status_(std::move(status)) {
        if (status_.ok()) status_ = Error{"quenlet.status", 0, "a result with neither a value nor an error", {}};
    }

    bool ok() const { return status_.ok(); }
    const Status& status() const { return status_; }

    // The value; only for a result that is ok().
    const T& value() const& { return *value_; }
    T& value() & { return *value_; }
    T&& value() && { return std::move(*value_); }
    const T& operator*() const& { return *value_; }
    T& operator*() & { return *value_; }
    const T* operator->() const { return &*value_; }
    T* operator->() { return &*value_; }

private:
    Status status_;
    std::optional<T> value_;
};

}  // namespace quenlet
