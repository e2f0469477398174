#pragma once

#include "platform/ui/Rect.h"

#include <memory>

namespace quenlet {

// The headless main screen, with fixed bounds.
class Screen {
public:
    static std::shared_ptr<Screen> main();

    explicit Screen(const Rect& bounds) : bounds_(bounds) {}
    virtual ~Screen() = default;
    virtual Rect bounds() const { return bounds_; }

private:
    Rect bounds_;
};

}  // namespace quenlet
