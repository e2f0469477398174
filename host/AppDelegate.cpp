/*
 * Builds the launch screen from a set of platform hooks: the bundle URL, a root view running the
 * "Quenlet" script application, a window sized to the main screen, and a view controller that
 * holds the view. URL opening is handed straight to the sign-in hook. The default constructor uses
 * the real services, and tests pass their own hooks.
 */
#include "host/AppDelegate.h"

#include "platform/bridge/RootView.h"
#include "platform/signin/SignInClient.h"
#include "platform/ui/Application.h"
#include "platform/ui/Color.h"
#include "platform/ui/Screen.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "platform/updater/BundleUpdater.h"

namespace quenlet {

QUENLET_APPLICATION_DELEGATE(AppDelegate)

AppDelegate::Platform AppDelegate::systemPlatform() {
    // Each hook forwards to the matching system service; the root view hook makes the bridge's
    // RootView.
    Platform platform;
    platform.bundleURL = [] { return BundleUpdater::bundleURL(); };
    platform.makeRootView = [](const std::string& url, const std::string& name, const std::optional<Value>& props,
                               const std::optional<Value>& options) -> std::shared_ptr<View> {
        return std::make_shared<RootView>(url, name, props, options);
    };
    platform.mainScreen = [] { return Screen::main(); };
    platform.makeWindow = [](const Rect& frame) { return std::make_shared<Window>(frame); };
    platform.makeViewController = [] { return std::make_shared<ViewController>(); };
    platform.signInHandleURL = &SignInClient::handleURL;
    return platform;
}

// Delegates to the hook-taking constructor so that both paths share one setup.
AppDelegate::AppDelegate() : AppDelegate(systemPlatform()) {}

AppDelegate::AppDelegate(Platform platform) : platform_(std::move(platform)) {}

// The order matters: the window must be set before window() is used, and the controller must hold
// the root view before it becomes the window's root.
bool AppDelegate::application(Application&, const std::optional<Value>& launchOptions) {
    const std::string bundleURL = platform_.bundleURL();
    // No initial properties at all: none, not an empty dictionary.
    auto rootView = platform_.makeRootView(bundleURL, moduleName(), std::nullopt, launchOptions);
    // Opaque white, given as red, green, blue and alpha, each in the range 0 to 1.
    rootView->setBackgroundColor(Color(1.0, 1.0, 1.0, 1.0));
    setWindow(platform_.makeWindow(platform_.mainScreen()->bounds()));
    auto rootViewController = platform_.makeViewController();
    rootViewController->setView(rootView);
    window()->setRootViewController(rootViewController);
    window()->makeKeyAndVisible();
    return true;
}

// Whether the URL was handled is whatever the sign-in hook answers.
bool AppDelegate::application(Application& application, const std::string& url,
                              const std::optional<std::string>& sourceApplication,
                              const std::optional<Value>& annotation) {
    return platform_.signInHandleURL(application, url, sourceApplication, annotation);
}

}  // namespace quenlet
