#include "platform/ui/Application.h"

#include "platform/foundation/BuildIdentity.h"
#include "platform/foundation/ExitRequest.h"
#include "platform/foundation/IdleTrim.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Queue.h"
#include "platform/ui/TerminationWatcher.h"

#include <csignal>
#include <iostream>

namespace quenlet {
namespace {

// How long an orderly stop may take after SIGINT or SIGTERM before the process exits anyway.
constexpr std::chrono::seconds kOrderlyStopBound{2};

std::map<std::string, Application::DelegateFactory>& delegateClasses() {
    static std::map<std::string, Application::DelegateFactory> classes;
    return classes;
}

struct CommandLine {
    bool help = false;
    bool version = false;
    std::optional<std::string> openURL;
    std::optional<std::string> sourceApplication;
    std::optional<std::string> error;
};

CommandLine parse(int argc, char** argv) {
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto takeValue = [&](std::optional<std::string>& into) {
            if (i + 1 >= argc) {
                line.error = arg + " needs a value";
                return;
            }
            into = argv[++i];
        };
        if (arg == "--help" || arg == "-h")
            line.help = true;
        else if (arg == "--version")
            line.version = true;
        else if (arg == "--open-url")
            takeValue(line.openURL);
        else if (arg == "--source-application")
            takeValue(line.sourceApplication);
        else
            line.error = "unknown option: " + arg;
        if (line.error) return line;
    }
    if (line.sourceApplication && !line.openURL) line.error = "--source-application goes with --open-url";
    return line;
}

}  // namespace

Application& Application::shared() {
    static Application application;
    return application;
}

void Application::registerDelegateClass(const std::string& name, DelegateFactory factory) {
    delegateClasses()[name] = std::move(factory);
}

std::string Application::usage() {
    return "usage: quenlet [--open-url URL [--source-application ID]] [--help] [--version]";
}

std::shared_ptr<Window> Application::keyWindow() const {
    std::lock_guard lock(mutex_);
    return keyWindow_.lock();
}

void Application::setKeyWindow(std::weak_ptr<Window> window) {
    std::lock_guard lock(mutex_);
    keyWindow_ = std::move(window);
}

int Application::main(int argc, char** argv, const std::optional<std::string>&, const std::string& delegateClassName) {
    return shared().run(argc, argv, delegateClassName);
}

int Application::run(int argc, char** argv, const std::string& delegateClassName) {
    const CommandLine line = parse(argc, argv);
    if (line.error) {
        std::cerr << "quenlet: " << *line.error << "\n" << usage() << std::endl;
        return 2;
    }
    if (line.help) {
        std::cout << usage() << "\n\n"
                  << "Runs the script application \"Quenlet\" from the script bundle.\n"
                  << "  --open-url URL              open URL in the application once it has launched\n"
                  << "  --source-application ID     the application that opened the URL\n"
                  << "Settings: QUENLET_RESOURCES (folder of the shipped main.jsbundle), QUENLET_DATA (folder of\n"
                  << "installed bundle updates), QUENLET_SIGNIN_SCHEME (URL scheme of sign-in callbacks)." << std::endl;
        return 0;
    }
    if (line.version) {
        std::cout << "quenlet " << BuildIdentity::version() << " (build " << BuildIdentity::id() << ")" << std::endl;
        return 0;
    }
    const auto factory = delegateClasses().find(delegateClassName);
    if (factory == delegateClasses().end()) {
        std::cerr << "quenlet: no application delegate class named " << delegateClassName << std::endl;
        return 1;
    }
    // Before any thread exists, so that every thread inherits the blocked termination signals and only the
    // watcher receives them, and allocates from the heap that an idle trim gives back.
    TerminationWatcher::blockSignals();
    IdleTrim::shareOneArena();
    std::signal(SIGPIPE, SIG_IGN);
    delegate_ = factory->second();

    std::optional<Value> launchOptions;
    if (line.openURL) {
        launchOptions = Value::object();
        (*launchOptions)["url"] = *line.openURL;
        if (line.sourceApplication) (*launchOptions)["sourceApplication"] = *line.sourceApplication;
    }

    auto& context = Queue::mainContext();
    const TerminationWatcher watcher([&context] { context.stop(); }, kOrderlyStopBound, 0);

    Queue::main()->async([this, launchOptions, line] {
        delegate_->application(*this, launchOptions);
        // As when a URL launches an application: it reaches the delegate once launching has finished.
        if (line.openURL) delegate_->application(*this, *line.openURL, line.sourceApplication, std::nullopt);
    });
    if (context.stopped()) context.restart();
    int status = 0;
    try {
        // Sleeps in the kernel whenever the loop has nothing to do.
        context.run();
    } catch (const ExitRequest& request) {
        Log::write(LogLevel::Error, {}, 0, request.what());
        status = request.status();
    }

    // The loop ended (a signal, or work that asked to exit): release what the delegate holds (the bridge and
    // its script heap, here on the thread that runs the script), then stop and join the worker threads, all
    // while the process is still whole: static state (the cipher's library context, say) is destroyed only
    // after this returns.
    delegate_.reset();
    Queue::stopWorkers();
    return status;
}

}  // namespace quenlet
