/*
 * Builds one instance of each registered module, gives each a method queue, and numbers every
 * exported method into a single shared table. The script runtime calls into that table by method
 * id, and each call is posted to the module's queue. Event emitters get sinks that reach the
 * runtime through a weak reference. Destruction stops the runtime, invalidates each module on its
 * own queue, and then releases the table, the modules and the runtime.
 */
#include "platform/bridge/Bridge.h"

#include "platform/bridge/EventEmitter.h"
#include "platform/bridge/ScriptRuntime.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Queue.h"
#include "platform/foundation/Url.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <span>
#include <sstream>

namespace quenlet {
namespace {

// On an open failure, errno's text is put in `failure` and no content is returned.
std::optional<std::string> readFile(const std::string& path, std::string& failure) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        failure = std::strerror(errno);
        return std::nullopt;
    }
    std::ostringstream content;
    content << in.rdbuf();
    return std::move(content).str();
}

}  // namespace

Bridge::Bridge(std::string bundleURL, std::optional<Value> launchOptions,
               std::vector<ModuleRegistry::Entry> moduleClasses)
    : bundleURL_(std::move(bundleURL)), launchOptions_(std::move(launchOptions)), runtime_(ScriptRuntime::create()) {
    // A method's id is its index in this table, and the ids run on across modules in registration
    // order.
    auto methods = std::make_shared<std::vector<Method>>();
    for (const auto& entry : moduleClasses) {
        auto module = entry.create();
        // A module class whose factory yields null is skipped and never reaches the script.
        if (!module) continue;
        const std::string name = Module::scriptName(*module, entry.className);
        auto queue = module->methodQueue();
        // A module that names no queue gets its own serial queue, so its calls never run at the
        // same time as each other.
        if (!queue) queue = Queue::serial("module." + name);
        auto exports = module->methodExports();
        // Emitters also get addListener and removeListeners. Their sinks hold the runtime weakly,
        // so events sent after the runtime is gone are dropped.
        if (auto emitter = std::dynamic_pointer_cast<EventEmitter>(module)) {
            for (auto& extra : emitter->listenerExports()) exports.push_back(std::move(extra));
            std::weak_ptr<ScriptRuntime> weakRuntime = runtime_;
            emitter->setScriptName(name);
            emitter->setEventSink(
                [weakRuntime, name](const std::string& event, Value body) {
                    if (auto runtime = weakRuntime.lock()) runtime->sendEvent(name, event, std::move(body));
                },
                [weakRuntime, name](const std::string& event, std::span<const EventMember> members) {
                    if (auto runtime = weakRuntime.lock()) runtime->sendEvent(name, event, members);
                });
        }
        std::vector<std::pair<std::string, int>> scriptMethods;
        for (auto& method : exports) {
            // The id is recorded before push_back, so it equals the index the method gets.
            scriptMethods.emplace_back(method.resolvedName(), static_cast<int>(methods->size()));
            methods->push_back(Method{module, queue, std::move(method.invoke)});
        }
        runtime_->defineModule(name, std::move(scriptMethods));
        modules_.push_back(Loaded{name, std::move(module), std::move(queue)});
    }
    methods_ = methods;
    std::weak_ptr<const std::vector<Method>> weakMethods = methods_;
    // The handler holds the table weakly: after the destructor resets methods_, new calls find
    // nothing and an unknown id is ignored.
    runtime_->setMethodHandler([weakMethods](int id, Arguments args) {
        auto table = weakMethods.lock();
        if (!table || id < 0 || static_cast<std::size_t>(id) >= table->size()) return;
        // The task holds the table, and with it the module and its method, until it has run: one pointer
        // that shares the table's ownership, since a burst of calls queues many of these.
        const Method* entry = &(*table)[static_cast<std::size_t>(id)];
        std::shared_ptr<const Method> method(std::move(table), entry);
        Queue& queue = *method->queue;
        // An exception thrown by a method is logged and does not leave the queue's task.
        queue.async([method = std::move(method), args = std::move(args)] {
            try {
                method->invoke(args);
            } catch (const std::exception& e) {
                QUENLET_LOG_ERROR(std::string("a native method failed: ") + e.what());
            }
        });
    });
}

Bridge::~Bridge() {
    runtime_->stop();
    // Each module is invalidated on its own method queue, after the calls already queued there, since its
    // state belongs to that queue. The main queue's sync runs inline here on the main thread.
    for (auto& loaded : modules_) loaded.queue->sync([module = loaded.module] { module->invalidate(); });
    // Tasks still queued keep their own aliasing hold on the table, so resetting it here does not
    // free a method they are about to run.
    methods_.reset();
    modules_.clear();
    runtime_.reset();
}

// Only a file URL is accepted, and the whole bundle is read into memory before the runtime runs
// it.
void Bridge::runApplication(const std::string& moduleName, const std::optional<Value>& initialProperties) {
    const auto url = Url::parse(bundleURL_);
    const auto path = url ? url->filePath() : std::nullopt;
    if (!path) {
        QUENLET_LOG_ERROR("cannot load the script bundle: \"" + bundleURL_ + "\" is not a file URL");
        return;
    }
    std::string failure;
    auto source = readFile(*path, failure);
    if (!source) {
        QUENLET_LOG_ERROR("cannot read the script bundle " + *path + ": " + failure);
        return;
    }
    runtime_->loadAndRun(std::move(*source), *path, moduleName, initialProperties);
}

// A linear search over the loaded modules that returns the first one with a matching name.
std::shared_ptr<Module> Bridge::module(const std::string& scriptName) const {
    for (const auto& loaded : modules_)
        if (loaded.scriptName == scriptName) return loaded.module;
    return nullptr;
}

}  // namespace quenlet
