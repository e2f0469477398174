/*
 * Tests clampedCast from double to int32, int64 and uint16: fractions truncate toward zero, values
 * beyond the type's range clamp to its nearest limit, and NaN gives 0 unless the caller supplies
 * another value.
 */
#include "platform/foundation/NumberCast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

using namespace quenlet;

TEST(NumberCast, DoublesBecomeIntegersClampedToTheTypesRange) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const struct {
        double given;
        std::int32_t asInt;
        std::int64_t asInt64;
        std::uint16_t asUint16;
    } cases[] = {
        {0, 0, 0, 0},
        {2.9, 2, 2, 2},
        {-2.9, -2, -2, 0},
        {1e10, INT32_MAX, 10000000000LL, UINT16_MAX},
        {-1e10, INT32_MIN, -10000000000LL, 0},
        {2147483647.5, INT32_MAX, 2147483647, UINT16_MAX},
        {-2147483648.5, INT32_MIN, -2147483648LL, 0},
        {4611686018427387904.0, INT32_MAX, 4611686018427387904LL, UINT16_MAX},
        {9223372036854775808.0, INT32_MAX, INT64_MAX, UINT16_MAX},
        {1e300, INT32_MAX, INT64_MAX, UINT16_MAX},
        {inf, INT32_MAX, INT64_MAX, UINT16_MAX},
        {-inf, INT32_MIN, INT64_MIN, 0},
        {std::nan(""), 0, 0, 0},
    };
    // For example, -2.9 truncates to -2 for the signed types but clamps to 0 for uint16; 2^63 is
    // just above INT64_MAX, so it clamps.
    for (const auto& c : cases) {
        EXPECT_EQ(clampedCast<std::int32_t>(c.given), c.asInt) << c.given;
        EXPECT_EQ(clampedCast<std::int64_t>(c.given), c.asInt64) << c.given;
        EXPECT_EQ(clampedCast<std::uint16_t>(c.given), c.asUint16) << c.given;
    }
    // The second argument replaces 0 as the NaN result.
    EXPECT_EQ(clampedCast<int>(std::nan(""), -1), -1) << "NaN gives the caller's choice";
}
