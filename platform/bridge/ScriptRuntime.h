#pragma once

#include "platform/bridge/Arguments.h"
#include "platform/bridge/EventMember.h"
#include "platform/bridge/ScriptTimers.h"
#include "platform/foundation/IdleTrim.h"
#include "platform/foundation/Value.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct duk_hthread;
typedef struct duk_hthread duk_context;

namespace quenlet {

// One Duktape heap, living on the main loop (Queue::mainContext(), on the process's main thread): only that
// thread touches script values, and it has no thread or loop of its own. It offers the script `console`,
// timers (timers of the main loop) and the `host` global, and carries calls from the script to native
// methods and answers (callbacks, events) back, in the order they were posted. Nothing ever waits for the
// script: other threads post to the loop and go on. Every call into Duktape that can throw goes through
// ScriptBoundary::protect.
class ScriptRuntime : public std::enable_shared_from_this<ScriptRuntime> {
public:
    // Receives every call of a native method: the method's id and the converted arguments, on the main
    // thread, inside the script's call. It must not block, and must not run the method there: it queues it
    // (on the main queue too), so that no native method runs inside the script's call.
    using MethodHandler = std::function<void(int methodId, Arguments args)>;

    // Makes the heap. Main thread only (std::logic_error elsewhere).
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

    // Main thread only, before the script runs.
    void setMethodHandler(MethodHandler handler);
    // Adds `host.modules.<moduleName>` with one native function per (script name, method id).
    void defineModule(const std::string& moduleName, std::vector<std::pair<std::string, int>> methods);
    // Evaluates a bundle, then runs the application registered under `appName` with `initialProperties`.
    // Script errors are logged with their stack; the runtime keeps going.
    void loadAndRun(std::string source, std::string fileName, std::string appName,
                    std::optional<Value> initialProperties);
    // Hands an event to the script's listeners of that module, from any thread, never waiting for the script.
    // Events and callbacks (answers) follow one rule, which keeps them in the order sent: on the main thread
    // an answer is delivered inside the call, so when sendEvent returns the listeners have returned. Sockets
    // rely on that for flow control (they start the next read once the report of the last one has returned).
    // Two cases are posted to the loop instead, still in order: an answer sent while script is running (from
    // a native function the script called), which must not re-enter it, and one that would overtake answers
    // already posted. Answers sent from other threads are always posted.
    void sendEvent(const std::string& moduleName, const std::string& eventName, Value body);
    // The same for a flat body, read before it returns: pushed as it stands when delivered at once, made
    // into a Value only when the event has to wait.
    void sendEvent(const std::string& moduleName, const std::string& eventName, std::span<const EventMember> members);
    // Names a kept script function: its slot in the stash's table (low 32 bits) and a serial number that no
    // other function in that slot had, so that an id whose function was released never reaches the next one.
    using FunctionId = std::uint64_t;

    // Makes a one-shot callback for the script function stashed under `functionId`; calling it answers the
    // script by the rule above.
    Callback makeCallback(FunctionId functionId);

    // Frees the heap and cancels the script's timers; later posts are dropped. Idempotent. Main thread only,
    // and refused (std::logic_error) while script is running, which would lose its heap under it.
    void stop();
    // Runs `task` on the loop later, with the heap, from any thread; dropped once stopped.
    void post(std::function<void(duk_context*)> task);
    // True while the main thread is inside the script (a posted task, a timer, an event, a sync task).
    bool isRunningScript() const { return depth_ > 0; }

    // For tests, on the main thread: runs `task` with the heap at once. Refused (std::logic_error) after
    // stop() and on any other thread, where it could only wait for a loop nobody may be driving.
    void sync(const std::function<void(duk_context*)>& task);
    std::size_t stashedFunctionCount();
    // The events (of any module) that have listeners and so keep a list.
    std::size_t listenedEventCount() const;
    int valueStackTop();

    // Main thread only, inside the script; used by the native entry points and the timers. The `bool`
    // answers follow ScriptBoundary: false leaves the script's error on the stack top.
    bool callMethod(duk_context* ctx, int methodId);
    bool stashFunction(duk_context* ctx, int index, FunctionId& functionId);
    // The prelude's `native.listIndex(moduleName, eventName)`: where that event's listener list is kept,
    // taken on first use. False, with the error on the stack top, when it cannot be kept.
    bool listIndex(duk_context* ctx, std::uint32_t& index);
    // The prelude's `native.releaseList(moduleName, eventName)`, once the last listener of that event is
    // removed: its index is free for another. True when no event has listeners any more.
    bool releaseList(duk_context* ctx);
    // The prelude's `native.delivering(list)`: whether that list is being delivered now.
    bool isDelivering(void* list) const { return list != nullptr && list == deliveringList_; }
    void releaseStashed(duk_context* ctx, FunctionId functionId);
    // Calls the stashed function with the elements of `args`; a throw is logged as "Script error <what>". An id
    // already released calls nothing.
    void callStashed(FunctionId functionId, const Value& args, bool release, const char* what);
    // Logs the error on the stack top with its stack trace, and `note` under it, and pops it.
    void reportError(duk_context* ctx, const std::string& what, const std::string& note = {});
    ScriptTimers& timers() { return timers_; }
    static ScriptRuntime& of(duk_context* ctx);

private:
    // Marks the main thread as inside the script for its lifetime.
    class Running;
    // The callback of a kept script function.
    class Answer;

    void setUp(duk_context* ctx);
    // False when the bundle did not compile or threw; its error is reported.
    bool evaluate(duk_context* ctx, const std::string& source, const std::string& fileName);
    // After a failed bundle a missing application is reported as following from that failure.
    void runApplication(duk_context* ctx, const std::string& appName, const std::optional<Value>& props,
                        bool bundleFailed);
    // `pushBody(ctx)` pushes the event's body; it runs inside the protected call.
    template <class PushBody>
    void deliverEvent(const std::string& moduleName, const std::string& eventName, const PushBody& pushBody);
    // Whether an answer sent now is delivered inside the call rather than posted, by the rule of sendEvent.
    bool answersAtOnce() const;
    // Posts `delivery` to the loop behind the answers already posted.
    void postAnswer(std::function<void(ScriptRuntime&)> delivery);

    // Takes a free slot of the stash's table for a function about to be kept there (std::bad_alloc when the
    // bookkeeping cannot grow; nothing is taken then).
    FunctionId reserveSlot();
    // Gives the slot back; false when the id holds no slot (released already, or never kept).
    bool freeSlot(FunctionId functionId) noexcept;
    bool holds(FunctionId functionId) const noexcept;
    // After a burst of kept functions has drained, starts a small table so that the heap can give the memory back.
    void shrinkStashWhenDrained(duk_context* ctx);
    // Frees the heap's unreachable objects, when the script is not running.
    void collectGarbage();

    duk_context* ctx_ = nullptr;
    MethodHandler methodHandler_;
    // The stash's table of kept functions: a dense array, held by the heap stash and reached through this
    // pointer, so that keeping and finding a function costs no property look-up by name or by text key.
    void* functions_ = nullptr;
    // The id kept in each slot of that table, 0 where the slot is free; freed slots are reused.
    std::vector<FunctionId> slots_;
    std::vector<std::uint32_t> freeSlots_;
    std::size_t keptFunctions_ = 0;
    std::uint32_t nextSerial_ = 1;
    // The script's listener lists, an array held by the heap stash and reached through this pointer; the
    // index of each module's event is kept here, so that delivering an event looks up no name in the heap.
    void* lists_ = nullptr;
    std::unordered_map<std::string, std::unordered_map<std::string, std::uint32_t>> listIndices_;
    std::uint32_t nextListIndex_ = 0;
    std::vector<std::uint32_t> freeListIndices_;
    // The list whose listeners are being called, which a removal must not change.
    void* deliveringList_ = nullptr;
    int depth_ = 0;
    ScriptTimers timers_{*this};
    // Calls, answers, releases and events are its work; once a burst of them is over, the heap's garbage is
    // collected and the process's free memory goes back to the system.
    IdleTrim idleTrim_{[this] { collectGarbage(); }};
    std::atomic<bool> stopped_{false};
    // Answers posted and not yet delivered: while there are any, an answer sent on the main thread queues
    // behind them.
    std::atomic<std::size_t> postedAnswers_{0};
};

}  // namespace quenlet
