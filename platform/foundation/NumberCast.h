#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace quenlet {

// Script numbers are doubles; casting one that lies outside the target type is undefined behaviour. Every
// double that becomes an integer goes through here: the fraction is dropped toward zero, NaN gives
// `ifNaN`, and values beyond the type's range give its nearest end.
template <std::integral Int>
inline Int clampedCast(double value, Int ifNaN = 0) {
    if (std::isnan(value)) return ifNaN;
    constexpr auto low = static_cast<double>(std::numeric_limits<Int>::min());
    // The largest double strictly below max() + 1 (max() itself may not be a double).
    // The integer division is exact on purpose: max() / 2 + 1 is a power of two, which a double holds.
    constexpr auto highLimit =
        static_cast<double>(std::numeric_limits<Int>::max() / 2 + 1) * 2.0;  // NOLINT(bugprone-integer-division)
    if (value <= low) return std::numeric_limits<Int>::min();
    if (value >= highLimit) return std::numeric_limits<Int>::max();
    return static_cast<Int>(value);
}

}  // namespace quenlet
