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
    // The error of a failure; only for a status that is not ok().
    const Error& error() const { return *error_; }
    // "OK", or the domain, code and description of the error.
    std::string toString() const;

    bool operator==(const Status& other) const;

private:
    std::unique_ptr<const Error> error_;
};

}  // namespace quenlet
