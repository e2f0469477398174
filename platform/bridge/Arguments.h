#pragma once

#include "platform/bridge/Callback.h"
#include "platform/foundation/Value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quenlet {

// One argument of a script call, as converted by the bridge: absent (null, undefined or missing), a value,
// or a callback (a script function).
using Argument = std::variant<std::monostate, Value, Callback>;

// The arguments of one script call. Typed reads never fail: a missing or mismatched argument reads as
// absent (or as a callback that does nothing).
class Arguments {
public:
    Arguments() = default;
    explicit Arguments(std::vector<Argument> items, std::vector<bool> loneSurrogates = {});

    std::size_t size() const { return items_.size(); }
    const Argument& at(std::size_t index) const;
    bool isAbsent(std::size_t index) const { return std::holds_alternative<std::monostate>(at(index)); }

    std::optional<Value> value(std::size_t index) const;
    // The text, where a lone surrogate reads as U+FFFD.
    std::optional<std::string> string(std::size_t index) const;
    // The text only when it has a strict UTF-8 form: none where the script's text held a lone surrogate
    // (for keys and names, where U+FFFD would make different texts collide).
    std::optional<std::string> strictString(std::size_t index) const;
    // The text without a copy; valid while these arguments live.
    std::optional<std::string_view> stringView(std::size_t index) const;
    std::optional<double> number(std::size_t index) const;
    // A number as a 32-bit signed integer: the fraction is dropped toward zero and the rest wraps around
    // modulo 2^32 (as the script's own ToInt32 does); absent, NaN and infinities read as 0.
    std::int32_t int32(std::size_t index) const;
    Callback callback(std::size_t index) const;

private:
    std::vector<Argument> items_;
    // Null unless a text held a lone surrogate, which is rare: a queued call is the smaller for it.
    std::shared_ptr<const std::vector<bool>> loneSurrogates_;
};

}  // namespace quenlet
