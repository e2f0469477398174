/*
 * Ties a window to its root controller and to the application's key window.
 */
#include "platform/ui/Window.h"

#include "platform/ui/Application.h"

namespace quenlet {

void Window::setRootViewController(std::shared_ptr<ViewController> controller) {
    rootViewController_ = std::move(controller);
    if (rootViewController_ && rootViewController_->view()) rootViewController_->view()->setFrame(frame_);
}

void Window::makeKeyAndVisible() {
    visible_ = true;
    // The application keeps only a weak reference, so a released window stops being key.
    Application::shared().setKeyWindow(weak_from_this());
}

bool Window::isKeyWindow() const { return Application::shared().keyWindow().get() == this; }

}  // namespace quenlet
