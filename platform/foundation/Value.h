#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>

namespace quenlet {

// Dynamic values for call arguments, event bodies and options.
using Value = nlohmann::json;

// A script number as a Value: an integer when it is whole and exactly representable (so that 7 stays 7),
// else a double.
inline Value numberValue(double number) {
    if (std::trunc(number) == number && std::fabs(number) < 9007199254740992.0)
        return Value(static_cast<std::int64_t>(number));
    return Value(number);
}

}  // namespace quenlet
