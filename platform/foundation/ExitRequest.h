#pragma once

#include <stdexcept>
#include <string>

namespace quenlet {

// Thrown from main-loop work that cannot let the process go on (no script bundle, say). It reaches
// Application's run loop, which logs the message, tears down in order and exits with `status`.
class ExitRequest : public std::runtime_error {
public:
    ExitRequest(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

}  // namespace quenlet
