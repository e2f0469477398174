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

    // The value. Asking a failed result for it is a fault of the caller: it ends the process with the
    // result's error, rather than read a value that is not there.
    const T& value() const& { return checked(); }
    T& value() & { return checked(); }
    T&& value() && { return std::move(checked()); }
    const T& operator*() const& { return checked(); }
    T& operator*() & { return checked(); }
    const T* operator->() const { return &checked(); }
    T* operator->() { return &checked(); }

private:
    const T& checked() const {
        if (!value_) Status::misuse(("StatusOr::value() on a failure: " + status_.toString()).c_str());
        return *value_;
    }
    T& checked() {
        if (!value_) Status::misuse(("StatusOr::value() on a failure: " + status_.toString()).c_str());
        return *value_;
    }

    Status status_;
    std::optional<T> value_;
};

}  // namespace quenlet
