#pragma once

#include "platform/bridge/Arguments.h"
#include "platform/bridge/ScriptTimers.h"
#include "platform/foundation/Value.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct duk_hthread;
typedef struct duk_hthread duk_context;

namespace quenlet {

// One Duktape heap, owned by one script thread. Only that thread touches script values; everything else
// posts work to it. It offers the script `console`, timers and the `host` global, and carries calls from
// the script to native methods and answers (callbacks, events) back, in the order they were posted.
// Every call into Duktape that can throw goes through ScriptBoundary::protect.
class ScriptRuntime : public std::enable_shared_from_this<ScriptRuntime> {
public:
    // Receives every call of a native method: the method's id and the converted arguments, on the script
    // thread. It must not block.
    using MethodHandler = std::function<void(int methodId, Arguments args)>;

    static std::shared_ptr<ScriptRuntime> create();
    // Only create() can make the key.
    class Key {
        friend class ScriptRuntime;
        Key() = default;
    };
    explicit ScriptRuntime(Key);
    ~ScriptRuntime();
    ScriptRuntime(const ScriptRuntime&) = delete;
    ScriptRuntime& operator=(const ScriptRuntime&) = delete;

    void setMethodHandler(MethodHandler handler);
    // Adds `host.modules.<moduleName>` with one native function per (script name, method id).
    void defineModule(const std::string& moduleName, std::vector<std::pair<std::string, int>> methods);
    // Evaluates a bundle, then runs the application registered under `appName` with `initialProperties`.
    // Script errors are logged with their stack; the runtime keeps going.
    void loadAndRun(std::string source, std::string fileName, std::string appName, std::optional<Value> initialProperties);
    // Hands an event to the script's listeners of that module. When the script has fallen far behind, the
    // sender waits until it catches up, so a fast producer cannot pile up events without bound.
    void sendEvent(const std::string& moduleName, const std::string& eventName, Value body);
    // Makes a one-shot callback for the script function stashed under `functionId`.
    Callback makeCallback(std::uint32_t functionId);

    // Stops the script thread, joins it and frees the heap; later posts are dropped. Idempotent. Refused
    // (std::logic_error) on the script thread itself, which cannot wait for its own end.
    void stop();
    void post(std::function<void(duk_context*)> task);
    bool isScriptThread() const { return std::this_thread::get_id() == threadId_; }

    // For tests: run on the script thread and wait. Refused (std::logic_error) after stop() and on the
    // script thread, where it could only hang.
    void sync(const std::function<void(duk_context*)>& task);
    std::size_t stashedFunctionCount();
    int valueStackTop();

    // Script thread only; used by the native entry points and the timers. The `bool` answers follow
    // ScriptBoundary: false leaves the script's error on the stack top.
    bool callMethod(duk_context* ctx, int methodId);
    bool stashFunction(duk_context* ctx, int index, std::uint32_t& functionId);
    void releaseStashed(duk_context* ctx, std::uint32_t functionId);
    // Calls the stashed function with the elements of `args`; a throw is logged as "Script error <what>".
    void callStashed(std::uint32_t functionId, const Value& args, bool release, const char* what);
    // Logs the error on the stack top with its stack trace and pops it.
    void reportError(duk_context* ctx, const std::string& what);
    ScriptTimers& timers() { return timers_; }
    static ScriptRuntime& of(duk_context* ctx);

private:
    void start();
    void setUp(duk_context* ctx);
    void evaluate(duk_context* ctx, const std::string& source, const std::string& fileName);
    void runApplication(duk_context* ctx, const std::string& appName, const std::optional<Value>& props);
    void eventDelivered();

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
    std::thread::id threadId_;
    duk_context* ctx_ = nullptr;
    MethodHandler methodHandler_;
    std::uint32_t nextFunctionId_ = 1;
    ScriptTimers timers_{*this, context_};
    std::mutex lifeMutex_;
    std::atomic<bool> stopped_{false};
    std::mutex backlogMutex_;
    std::condition_variable backlogChanged_;
    std::size_t pendingEvents_ = 0;
};

}  // namespace quenlet
