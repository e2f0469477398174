#pragma once

#include "platform/bridge/Module.h"
#include "platform/bridge/ModuleRegistry.h"
#include "platform/foundation/Value.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenlet {

class Queue;
class ScriptRuntime;

// One script bridge: a script runtime and one instance of every registered module class. Made, used and
// released on the main thread, where the script runs. Script calls are queued on each module's method
// queue (the main queue for modules that name it, a strand on the pool otherwise), never run inside the
// script's call. Answers and events from other threads are posted to the main loop; those sent on the main
// thread reach the script inside the call, unless script is running or earlier answers are still queued,
// in which case they queue behind them.
// Releasing the bridge stops the script, invalidates the modules and releases them.
class Bridge {
public:
    Bridge(std::string bundleURL, std::optional<Value> launchOptions,
           std::vector<ModuleRegistry::Entry> moduleClasses = ModuleRegistry::shared().entries());
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Loads the bundle (a file URL) and runs the application registered under `moduleName`.
    void runApplication(const std::string& moduleName, const std::optional<Value>& initialProperties);

    const std::string& bundleURL() const { return bundleURL_; }
    const std::optional<Value>& launchOptions() const { return launchOptions_; }
    // The module the script knows by `scriptName`, or null.
    std::shared_ptr<Module> module(const std::string& scriptName) const;
    ScriptRuntime& runtime() const { return *runtime_; }

private:
    struct Method {
        std::shared_ptr<Module> module;
        std::shared_ptr<Queue> queue;
        std::function<void(const Arguments&)> invoke;
    };
    struct Loaded {
        std::string scriptName;
        std::shared_ptr<Module> module;
        std::shared_ptr<Queue> queue;
    };

    std::string bundleURL_;
    std::optional<Value> launchOptions_;
    std::vector<Loaded> modules_;
    std::shared_ptr<const std::vector<Method>> methods_;
    std::shared_ptr<ScriptRuntime> runtime_;
};

}  // namespace quenlet
