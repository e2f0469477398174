#pragma once

#include "platform/ui/ApplicationDelegate.h"
#include "platform/ui/Window.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quenlet {

// The application object and its main loop. The main loop runs on the thread that calls main(): start-up,
// the window, the script and its timers, the main queue and the I/O of main-queue sockets. Delegate classes
// register by name at image load.
class Application {
public:
    using DelegateFactory = std::function<std::unique_ptr<ApplicationDelegate>()>;

    static Application& shared();
    static void registerDelegateClass(const std::string& name, DelegateFactory factory);

    // Parses the command line, makes the delegate of class `delegateClassName`, tells it that launching
    // has finished (and hands it the URL that launched the application, if any), then runs the main queue
    // until SIGINT or SIGTERM. Answers the exit status.
    static int main(int argc, char** argv, const std::optional<std::string>& principalClassName,
                    const std::string& delegateClassName);

    ApplicationDelegate* delegate() const { return delegate_.get(); }
    std::shared_ptr<Window> keyWindow() const;
    void setKeyWindow(std::weak_ptr<Window> window);

    static std::string usage();

private:
    int run(int argc, char** argv, const std::string& delegateClassName);

    std::unique_ptr<ApplicationDelegate> delegate_;
    mutable std::mutex mutex_;
    std::weak_ptr<Window> keyWindow_;
};

}  // namespace quenlet

// Put in the delegate's .cpp; the class is then known to Application::main by its name.
#define QUENLET_APPLICATION_DELEGATE(Cls)                                                            \
    static const bool quenletDelegateRegistered_##Cls = [] {                                         \
        ::quenlet::Application::registerDelegateClass(#Cls, [] { return std::make_unique<Cls>(); }); \
        return true;                                                                                 \
    }();
