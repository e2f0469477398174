#pragma once

#include "platform/ui/Color.h"
#include "platform/ui/Rect.h"

#include <optional>

namespace quenlet {

// A headless view: a frame and a background colour (none until one is set).
class View {
public:
    virtual ~View() = default;

    const std::optional<Color>& backgroundColor() const { return backgroundColor_; }
    virtual void setBackgroundColor(const Color& color) { backgroundColor_ = color; }
    const Rect& frame() const { return frame_; }
    virtual void setFrame(const Rect& frame) { frame_ = frame; }

private:
    std::optional<Color> backgroundColor_;
    Rect frame_;
};

}  // namespace quenlet
