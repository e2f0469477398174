#pragma once

#include <optional>
#include <string>

namespace quenlet {

// Errors travel as values: a domain, a code, a description that is always present and an optional
// failure reason.
struct Error {
    std::string domain;
    long code = 0;
    std::string description;
    std::optional<std::string> failureReason;

    // What a script is shown: the failure reason when there is one (even an empty one), else the description.
    const std::string& reasonText() const { return failureReason ? *failureReason : description; }

    bool operator==(const Error&) const = default;
};

}  // namespace quenlet
