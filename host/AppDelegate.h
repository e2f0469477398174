#pragma once

#include "platform/foundation/Value.h"
#include "platform/ui/ApplicationDelegate.h"
#include "platform/ui/Rect.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quenlet {

class Screen;
class View;
class ViewController;
class Window;

// The application delegate: at launch it shows the script application "Quenlet" in a window that fills the
// main screen; URLs opened in the application go to the sign-in client.
class AppDelegate : public ApplicationDelegate {
public:
    // The platform services launch and URL opening use; tests put recording ones in their place.
    struct Platform {
        std::function<std::string()> bundleURL;
        std::function<std::shared_ptr<View>(const std::string& bundleURL, const std::string& moduleName,
                                            const std::optional<Value>& initialProperties,
                                            const std::optional<Value>& launchOptions)>
            makeRootView;
        std::function<std::shared_ptr<Screen>()> mainScreen;
        std::function<std::shared_ptr<Window>(const Rect& frame)> makeWindow;
        std::function<std::shared_ptr<ViewController>()> makeViewController;
        std::function<bool(Application&, const std::string& url, const std::optional<std::string>& sourceApplication,
                           const std::optional<Value>& annotation)>
            signInHandleURL;
    };

    static Platform systemPlatform();
    static const char* moduleName() { return "Quenlet"; }

    AppDelegate();
    explicit AppDelegate(Platform platform);

    bool application(Application& application, const std::optional<Value>& launchOptions) override;
    bool application(Application& application, const std::string& url,
                     const std::optional<std::string>& sourceApplication,
                     const std::optional<Value>& annotation) override;

    const std::shared_ptr<Window>& window() const { return _window; }
    void setWindow(std::shared_ptr<Window> window) { _window = std::move(window); }

private:
    Platform platform_;
    std::shared_ptr<Window> _window;
};

}  // namespace quenlet
