/*
 * Typed reads over one call's converted arguments. Any index past the end reads as a shared absent
 * argument, and a type mismatch reads as nullopt, as 0 or as an empty callback.
 */
#include "platform/bridge/Arguments.h"

#include <cmath>

namespace quenlet {

// The flags are allocated only when some flag list was given; an empty list leaves the pointer
// null.
Arguments::Arguments(std::vector<Argument> items, std::vector<bool> loneSurrogates) : items_(std::move(items)) {
    if (!loneSurrogates.empty()) loneSurrogates_ = std::make_shared<const std::vector<bool>>(std::move(loneSurrogates));
}

const Argument& Arguments::at(std::size_t index) const {
    // A function-local static, so out-of-range reads can return a reference without allocating.
    static const Argument absent;
    return index < items_.size() ? items_[index] : absent;
}

std::optional<Value> Arguments::value(std::size_t index) const {
    if (const auto* v = std::get_if<Value>(&at(index))) return *v;
    return std::nullopt;
}

std::optional<std::string> Arguments::string(std::size_t index) const {
    if (const auto* v = std::get_if<Value>(&at(index)); v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

std::optional<std::string> Arguments::strictString(std::size_t index) const {
    // An index past the flag list counts as having no lone surrogate.
    if (loneSurrogates_ && index < loneSurrogates_->size() && (*loneSurrogates_)[index]) return std::nullopt;
    return string(index);
}

std::optional<std::string_view> Arguments::stringView(std::size_t index) const {
    if (const auto* v = std::get_if<Value>(&at(index)); v && v->is_string())
        return std::string_view(v->get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<double> Arguments::number(std::size_t index) const {
    if (const auto* v = std::get_if<Value>(&at(index)); v && v->is_number()) return v->get<double>();
    return std::nullopt;
}

std::int32_t Arguments::int32(std::size_t index) const {
    const auto n = number(index);
    if (!n || !std::isfinite(*n)) return 0;
    const double truncated = std::trunc(*n);
    const double wrapped = std::fmod(truncated, 4294967296.0);
    auto bits = static_cast<std::int64_t>(wrapped);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits & 0xffffffff));
}

Callback Arguments::callback(std::size_t index) const {
    if (const auto* c = std::get_if<Callback>(&at(index))) return *c;
    return Callback();
}

}  // namespace quenlet
