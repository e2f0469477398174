#pragma once

#include "platform/foundation/Error.h"

#include <memory>
#include <string>

namespace quenlet {

// The outcome of an operation that gives no value: success, or the error that stopped it. Success holds no
// error and costs one null pointer, so the common path neither allocates nor copies.
class Status {
public:
    Status() noexcept = default;
    // A failure. Implicit, so that a function answering a Status can return an Error as it is.
    Status(Error error);

    Status(const Status& other);
    Status& operator=(const Status& other);
    Status(Status&&) noexcept = default;
    Status& operator=(Status&&) noexcept = default;
    ~Status() = default;

    bool ok() const { return error_ == nullptr; }
    // The error of a failure. Asking an ok() status for its error is a fault of the caller: it ends the
    // process with a message, rather than read through a null pointer.
    const Error& error() const {
        if (!error_) misuse("Status::error() on an ok status, which has no error");
        return *error_;
    }
    // "OK", or the domain, code and description of the error.
    std::string toString() const;

    bool operator==(const Status& other) const;

    // Logs `what` as a fatal fault and aborts.
    [[noreturn]] static void misuse(const char* what);

private:
    std::unique_ptr<const Error> error_;
};

}  // namespace quenlet
