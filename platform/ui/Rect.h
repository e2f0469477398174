/*
 * A plain rectangle, compared member by member; by default all zeros.
 */
#pragma once

namespace quenlet {

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

}  // namespace quenlet
