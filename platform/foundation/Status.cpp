/*
 * Implements the out-of-line parts of Status: building a failure from an Error, deep copies of the
 * held error, the text form, equality, and the path that logs and aborts on misuse.
 */
#include "platform/foundation/Status.h"

#include "platform/foundation/Log.h"

#include <cstdlib>

namespace quenlet {

Status::Status(Error error) : error_(std::make_unique<const Error>(std::move(error))) {}

// Each copy allocates its own Error. Copying an ok status stays a null pointer and allocates
// nothing.
Status::Status(const Status& other) : error_(other.error_ ? std::make_unique<const Error>(*other.error_) : nullptr) {}

Status& Status::operator=(const Status& other) {
    if (this != &other) error_ = other.error_ ? std::make_unique<const Error>(*other.error_) : nullptr;
    return *this;
}

std::string Status::toString() const {
    if (ok()) return "OK";
    std::string text = error_->domain + " " + std::to_string(error_->code) + ": " + error_->description;
    if (error_->failureReason) text += " (" + *error_->failureReason + ")";
    return text;
}

void Status::misuse(const char* what) {
    QUENLET_LOG_ERROR(std::string("fatal: ") + what);
    std::abort();
}

bool Status::operator==(const Status& other) const {
    // If either side is ok, they are equal only when both are. Otherwise the errors themselves are
    // compared, not their pointers.
    if (ok() || other.ok()) return ok() == other.ok();
    return *error_ == *other.error_;
}

}  // namespace quenlet
