#pragma once

#include "platform/ui/Rect.h"
#include "platform/ui/ViewController.h"

#include <memory>

namespace quenlet {

// A headless window: a frame, a root view controller held strongly, and key/visible state.
class Window : public std::enable_shared_from_this<Window> {
public:
    explicit Window(const Rect& frame) : frame_(frame) {}
    virtual ~Window() = default;

    const Rect& frame() const { return frame_; }
    const std::shared_ptr<ViewController>& rootViewController() const { return rootViewController_; }
    virtual void setRootViewController(std::shared_ptr<ViewController> controller);
    // Shows the window and makes it the application's key window.
    virtual void makeKeyAndVisible();
    bool isVisible() const { return visible_; }
    bool isKeyWindow() const;

private:
    Rect frame_;
    std::shared_ptr<ViewController> rootViewController_;
    bool visible_ = false;
};

}  // namespace quenlet
