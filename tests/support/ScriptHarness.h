/*
 * Writes the script source to a uniquely named temporary bundle and starts a Bridge on that file
 * with the chosen module entries. It then runs the named application; the destructor tears down
 * the bridge before deleting the file. waitFor drives the main queue so that work posted there can
 * finish while a test waits.
 */
#pragma once

#include "platform/bridge/Bridge.h"
#include "platform/bridge/ModuleRegistry.h"
#include "platform/bridge/ScriptRuntime.h"
#include "platform/foundation/Queue.h"
#include "platform/foundation/Url.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quenlet::test {

// Runs a script application from source text on a bridge with the given module classes (all registered
// ones by default), and drives the main queue while waiting.
class ScriptHarness {
public:
    explicit ScriptHarness(const std::string& source,
                           std::vector<ModuleRegistry::Entry> modules = ModuleRegistry::shared().entries(),
                           const std::string& appName = "Quenlet") {
        // The process id plus a per-process counter gives each harness its own bundle path, even
        // when several exist at once.
        static int counter = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("quenlet-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".jsbundle");
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before the bridge loads it.
        std::ofstream(path_) << source;
        bridge_ = std::make_unique<Bridge>(Url::fileURL(path_.string()).text(), std::nullopt, std::move(modules));
        bridge_->runApplication(appName, std::nullopt);
    }
    ~ScriptHarness() {
        // The bridge is reset before the bundle file is removed; a failed removal is ignored.
        bridge_.reset();
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }

    Bridge& bridge() { return *bridge_; }
    // Ends the bridge early; the destructor's later reset then does nothing.
    void release() { bridge_.reset(); }

    template <class M>
    std::shared_ptr<M> module(const std::string& name) {
        // Empty when the module found there is not an M.
        return std::dynamic_pointer_cast<M>(bridge_->module(name));
    }

    static bool waitFor(const std::function<bool()>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return Queue::runMainUntil(done, timeout);
    }

private:
    std::filesystem::path path_;
    std::unique_ptr<Bridge> bridge_;
};

// The entries of the named registered classes only.
inline std::vector<ModuleRegistry::Entry> modulesNamed(std::initializer_list<const char*> names) {
    std::vector<ModuleRegistry::Entry> out;
    // Names missing from the registry are skipped without notice, so the result can be shorter
    // than the list.
    for (const char* name : names)
        if (auto entry = ModuleRegistry::shared().find(name)) out.push_back(*entry);
    return out;
}

}  // namespace quenlet::test
