#include "platform/bridge/ScriptRuntime.h"

#include "platform/bridge/ScriptBoundary.h"
#include "platform/bridge/ScriptString.h"
#include "platform/bridge/ScriptValueReader.h"
#include "platform/bridge/ScriptValueWriter.h"
#include "platform/bridge/SyntaxErrorNote.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Queue.h"

#include <duktape.h>

#include <asio/post.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <regex>
#include <utility>
#include <stdexcept>

namespace quenlet {
namespace {

// The script side of `host`: apps and event subscriptions, whose lists deliverEvent reads. Plain ES5 for Duktape.
constexpr const char kPrelude[] = R"JS(
(function (native) {
  var apps = {};
  // The listener lists, one per module and event name at the index native.listIndex names; the runtime
  // reads a list by its index when it delivers an event.
  var lists = native.lists;
  // A list grows in place and a removal leaves a hole (null), so that subscribing and removing cost the same
  // however many listeners an event has; a list with more holes than listeners is compacted. A delivery calls
  // the listeners its list held when it began: it stops at the length it began with, and a removal during it
  // works on a copy that takes the list's place, never on the list being delivered.
  function subscribe(index, fn) {
    var list = lists[index];
    if (!list) { list = lists[index] = []; list.live = 0; }
    var entry = { fn: fn, at: list.length };
    list.push(entry);
    list.live++;
    return entry;
  }
  function unsubscribe(index, entry, moduleKey, eventKey) {
    var list = lists[index];
    if (--list.live === 0) {
      // The last listener of the name is gone: the name keeps nothing.
      lists[index] = undefined;
      if (native.releaseList(moduleKey, eventKey)) { lists.length = 0; }
    } else if (native.delivering(list) || 2 * list.live < list.length) {
      var kept = [];
      for (var i = 0; i < list.length; i++) {
        var e = list[i];
        if (e && e !== entry) { e.at = kept.length; kept.push(e); }
      }
      kept.live = list.live;
      lists[index] = kept;
    } else {
      list[entry.at] = null;
    }
  }
  function eventsOf(moduleName) {
    var module = native.modules[moduleName];
    if (!module || typeof module.addListener !== 'function') {
      throw new Error('host.events: module "' + moduleName + '" sends no events');
    }
    return {
      on: function (eventName, fn) {
        if (typeof fn !== 'function') { throw new TypeError('host.events().on: the listener must be a function'); }
        var moduleKey = String(moduleName), eventKey = String(eventName);
        var index = native.listIndex(moduleKey, eventKey);
        var entry = subscribe(index, fn);
        module.addListener(eventName);
        var removed = false;
        return {
          remove: function () {
            if (removed) { return; }
            removed = true;
            unsubscribe(index, entry, moduleKey, eventKey);
            module.removeListeners(1);
          }
        };
      }
    };
  }
  // host.modules answers a module the host has as a plain object would (native.moduleProperty, called on every
  // `host.modules.X`); any other name throws, naming the modules there are, where a plain object's undefined
  // would fail one step later as "cannot read property ... of undefined".
  function modulesView(modules) {
    if (typeof Proxy !== 'function') { return modules; }
    return new Proxy(modules, {
      get: native.moduleProperty,
      missing: function (target, key) {
        // Printing and conversion ask for these (JSON.stringify, promise resolution): absent, not an error.
        if (typeof key !== 'string' || key === 'toJSON' || key === 'then') { return undefined; }
        var names = Object.keys(target).sort();
        throw new ReferenceError("host.modules has no module '" + key + "'; " +
                                 (names.length ? 'the modules are: ' + names.join(', ') : 'there are no modules'));
      }
    });
  }
  var host = {
    modules: modulesView(native.modules),
    events: eventsOf,
    registerApp: function (name, fn) {
      if (typeof name !== 'string' || typeof fn !== 'function') {
        throw new TypeError('host.registerApp(name, fn): a name and a function are needed');
      }
      apps[name] = fn;
    }
  };
  // With `quiet`, a missing application is answered (false) rather than thrown: the bundle failed before
  // it registered one, and the error worth reading is the bundle's own, already reported.
  function runApplication(name, props, quiet) {
    var app = apps[name];
    if (typeof app !== 'function') {
      if (quiet) { return false; }
      var names = [];
      for (var k in apps) { if (apps.hasOwnProperty(k)) { names.push('"' + k + '"'); } }
      throw new Error('No script application is registered as "' + name + '" (registered: ' +
                      (names.length ? names.join(', ') : 'none') + ')');
    }
    app(props);
    return true;
  }
  return { host: host, runApplication: runApplication };
})
)JS";

constexpr const char kFunctions[] = "fns";
constexpr const char kModules[] = "modules";
constexpr const char kLists[] = "lists";
constexpr const char kRunApplication[] = "runApplication";

void fatalHandler(void*, const char* message) {
    Log::write(LogLevel::Error, "ScriptRuntime.cpp", __LINE__,
               std::string("fatal script engine error: ") + (message ? message : "unknown"));
    std::abort();
}

// A table of kept functions larger than this is replaced by a fresh one once it has drained.
constexpr std::size_t kSlotsKeptWhenDrained = 16384;

std::uint32_t slotOf(ScriptRuntime::FunctionId functionId) { return static_cast<std::uint32_t>(functionId); }

// Puts a new, empty table of kept functions into the heap stash and answers it (protected bodies only).
void* pushNewFunctions(duk_context* ctx) {
    duk_push_heap_stash(ctx);
    duk_push_array(ctx);
    void* table = duk_get_heapptr(ctx, -1);
    duk_put_prop_string(ctx, -2, kFunctions);
    duk_pop(ctx);
    return table;
}

// The stack text without the frames of the engine's own C sources ("at [anon] (duk_js_compiler.c:7592)
// internal"): they say where inside the engine an error was made, which no script author can act on.
std::string withoutEngineFrames(const std::string& trace) {
    static const std::regex engineFrame(R"(^\s+at .*\(duk_[A-Za-z0-9_]+\.c:\d+\).*$)");
    std::string kept;
    std::size_t start = 0;
    while (start <= trace.size()) {
        const std::size_t end = std::min(trace.find('\n', start), trace.size());
        const std::string line = trace.substr(start, end - start);
        if (!std::regex_match(line, engineFrame)) {
            if (!kept.empty()) kept += '\n';
            kept += line;
        }
        start = end + 1;
    }
    return kept;
}

// Runs `body` protected; a script error it throws is logged as "Script error <what...>: <stack>". The
// description is put together only when there is an error.
template <class Body, class... What>
void runReported(ScriptRuntime& runtime, duk_context* ctx, Body&& body, const What&... what) {
    if (ScriptBoundary::protect(ctx, body))
        duk_pop(ctx);
    else
        runtime.reportError(ctx, (std::string() + ... + what));
}

}  // namespace

class ScriptRuntime::Running {
public:
    explicit Running(ScriptRuntime& runtime) : runtime_(runtime) { ++runtime_.depth_; }
    ~Running() { --runtime_.depth_; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

private:
    ScriptRuntime& runtime_;
};

std::shared_ptr<ScriptRuntime> ScriptRuntime::create() {
    if (!Queue::isMainThread())
        throw std::logic_error("ScriptRuntime::create() was called off the main thread, where the script runs");
    auto runtime = std::make_shared<ScriptRuntime>(Key());
    runtime->ctx_ = duk_create_heap(nullptr, nullptr, nullptr, runtime.get(), fatalHandler);
    if (!runtime->ctx_) fatalHandler(nullptr, "cannot create the script heap");
    runtime->setUp(runtime->ctx_);
    return runtime;
}

ScriptRuntime::ScriptRuntime(Key) {}

ScriptRuntime::~ScriptRuntime() {
    try {
        stop();
    } catch (const std::logic_error& e) {
        // Only the owner releases the runtime, on the main thread and outside the script; anything else is a
        // fault that would free the heap under running script or race the loop.
        fatalHandler(nullptr, e.what());
    }
}

void ScriptRuntime::stop() {
    if (stopped_) return;
    if (!Queue::isMainThread())
        throw std::logic_error("ScriptRuntime::stop() was called off the main thread, where the script runs");
    if (isRunningScript())
        throw std::logic_error(
            "ScriptRuntime::stop() was called while the script is running, which would free its heap under it");
    stopped_ = true;
    timers_.cancelAll();
    if (ctx_) duk_destroy_heap(ctx_);
    ctx_ = nullptr;
}

void ScriptRuntime::post(std::function<void(duk_context*)> task) {
    if (stopped_) return;
    // Posted work may outlive the runtime on the loop; it finds out through the weak reference.
    asio::post(Queue::mainContext(), [weak = weak_from_this(), task = std::move(task)] {
        const auto runtime = weak.lock();
        if (!runtime || !runtime->ctx_) return;
        Running running(*runtime);
        task(runtime->ctx_);
    });
}

void ScriptRuntime::sync(const std::function<void(duk_context*)>& task) {
    if (!Queue::isMainThread())
        throw std::logic_error("ScriptRuntime::sync() was called off the main thread, where the script runs");
    if (stopped_) throw std::logic_error("ScriptRuntime::sync() was called after stop()");
    Running running(*this);
    task(ctx_);
}

ScriptRuntime& ScriptRuntime::of(duk_context* ctx) {
    duk_memory_functions functions;
    duk_get_memory_functions(ctx, &functions);
    return *static_cast<ScriptRuntime*>(functions.udata);
}

void ScriptRuntime::setUp(duk_context* ctx) {
    void* functions = nullptr;
    void* lists = nullptr;
    const bool ready = ScriptBoundary::protect(ctx, [&functions, &lists](duk_context* c) -> duk_ret_t {
        functions = pushNewFunctions(c);
        duk_push_heap_stash(c);

        duk_push_global_object(c);
        ScriptBoundary::installGlobals(c);

        // native = { modules: {}, lists: [], listIndex, moduleProperty }; the prelude answers { host, runApplication }.
        duk_eval_string(c, kPrelude);
        const duk_idx_t native = duk_push_object(c);
        duk_push_object(c);
        duk_dup(c, -1);
        duk_put_prop_string(c, -6, kModules);  // heap stash
        duk_put_prop_string(c, native, kModules);
        duk_push_array(c);
        lists = duk_get_heapptr(c, -1);
        duk_dup(c, -1);
        duk_put_prop_string(c, -6, kLists);  // heap stash, which keeps it alive
        duk_put_prop_string(c, native, kLists);
        duk_push_c_function(c, ScriptBoundary::listIndex, 2);
        duk_put_prop_string(c, native, "listIndex");
        duk_push_c_function(c, ScriptBoundary::moduleProperty, 3);
        duk_put_prop_string(c, native, "moduleProperty");
        duk_push_c_function(c, ScriptBoundary::releaseList, 2);
        duk_put_prop_string(c, native, "releaseList");
        duk_push_c_function(c, ScriptBoundary::delivering, 1);
        duk_put_prop_string(c, native, "delivering");
        duk_call(c, 1);
        duk_get_prop_string(c, -1, "host");
        duk_put_prop_string(c, -3, "host");  // global
        duk_get_prop_string(c, -1, kRunApplication);
        duk_put_prop_string(c, -4, kRunApplication);
        duk_pop_3(c);  // prelude result, global, heap stash
        return 0;
    });
    if (!ready) fatalHandler(nullptr, duk_safe_to_string(ctx, -1));
    duk_pop(ctx);
    functions_ = functions;
    lists_ = lists;
}

bool ScriptRuntime::listIndex(duk_context* ctx, std::uint32_t& index) {
    bool failed = false;
    try {
        // The prelude passes texts; the names are kept as modules send them, in UTF-8.
        duk_size_t moduleLength = 0;
        duk_size_t eventLength = 0;
        const char* module = duk_get_lstring(ctx, 0, &moduleLength);
        const char* event = duk_get_lstring(ctx, 1, &eventLength);
        auto& byEvent = listIndices_[ScriptString::toUtf8(std::string_view(module ? module : "", moduleLength))];
        // Room for every index on the free list too, so that releasing one never allocates.
        if (freeListIndices_.capacity() <= nextListIndex_)
            freeListIndices_.reserve(std::max<std::size_t>(64, 2 * std::size_t{nextListIndex_}));
        const std::uint32_t next = freeListIndices_.empty() ? nextListIndex_ : freeListIndices_.back();
        const auto [found, added] =
            byEvent.try_emplace(ScriptString::toUtf8(std::string_view(event ? event : "", eventLength)), next);
        if (added) {
            if (freeListIndices_.empty())
                ++nextListIndex_;
            else
                freeListIndices_.pop_back();
        }
        index = found->second;
    } catch (const std::exception&) {
        failed = true;
    }
    if (!failed) return true;
    ScriptBoundary::protect(
        ctx, [](duk_context* c) -> duk_ret_t { return duk_generic_error(c, "out of memory for a listener"); });
    return false;
}

bool ScriptRuntime::releaseList(duk_context* ctx) {
    try {
        duk_size_t moduleLength = 0;
        duk_size_t eventLength = 0;
        const char* module = duk_get_lstring(ctx, 0, &moduleLength);
        const char* event = duk_get_lstring(ctx, 1, &eventLength);
        const auto byEvent =
            listIndices_.find(ScriptString::toUtf8(std::string_view(module ? module : "", moduleLength)));
        if (byEvent == listIndices_.end()) return listIndices_.empty();
        const auto found = byEvent->second.find(ScriptString::toUtf8(std::string_view(event ? event : "", eventLength)));
        if (found != byEvent->second.end()) {
            freeListIndices_.push_back(found->second);  // within the capacity reserved when it was taken
            byEvent->second.erase(found);
        }
        if (byEvent->second.empty()) listIndices_.erase(byEvent);
    } catch (const std::exception&) {
        // Only the text conversion allocates: the name then stays, as it would have without a release.
        return false;
    }
    if (!listIndices_.empty()) return false;
    // No name is listened to: the bookkeeping starts afresh, as small as at the start.
    nextListIndex_ = 0;
    freeListIndices_ = {};
    return true;
}

void ScriptRuntime::setMethodHandler(MethodHandler handler) { methodHandler_ = std::move(handler); }

void ScriptRuntime::defineModule(const std::string& moduleName, std::vector<std::pair<std::string, int>> methods) {
    post([this, moduleName, methods = std::move(methods)](duk_context* ctx) {
        runReported(
            *this, ctx,
            [&moduleName, &methods](duk_context* c) -> duk_ret_t {
                duk_push_heap_stash(c);
                duk_get_prop_string(c, -1, kModules);
                duk_push_object(c);
                for (std::size_t i = 0; i < methods.size(); ++i) {
                    duk_push_c_function(c, ScriptBoundary::method, DUK_VARARGS);
                    duk_set_magic(c, -1, methods[i].second);
                    ScriptValueWriter::pushText(c, methods[i].first);
                    duk_swap_top(c, -2);
                    duk_put_prop(c, -3);
                }
                ScriptValueWriter::pushText(c, moduleName);
                duk_swap_top(c, -2);
                duk_put_prop(c, -3);
                duk_pop_2(c);
                return 0;
            },
            "while defining the module \"", moduleName, "\"");
    });
}

void ScriptRuntime::loadAndRun(std::string source, std::string fileName, std::string appName,
                               std::optional<Value> initialProperties) {
    post([this, source = std::move(source), fileName = std::move(fileName), appName = std::move(appName),
          props = std::move(initialProperties)](duk_context* ctx) {
        const bool evaluated = evaluate(ctx, source, fileName);
        runApplication(ctx, appName, props, !evaluated);
    });
}

bool ScriptRuntime::evaluate(duk_context* ctx, const std::string& source, const std::string& fileName) {
    const char* stage = "while compiling the bundle";
    bool compiled = false;
    if (ScriptBoundary::protect(ctx, [&](duk_context* c) -> duk_ret_t {
            ScriptValueWriter::pushText(c, fileName);
            duk_compile_lstring_filename(c, 0, source.data(), source.size());
            stage = "while running the bundle";
            compiled = true;
            duk_call(c, 0);
            duk_pop(c);
            return 0;
        })) {
        duk_pop(ctx);
        return true;
    }
    reportError(ctx, stage, compiled ? std::string() : SyntaxErrorNote::of(ctx, source));
    return false;
}

void ScriptRuntime::runApplication(duk_context* ctx, const std::string& appName, const std::optional<Value>& props,
                                   bool bundleFailed) {
    bool ran = true;
    runReported(
        *this, ctx,
        [&](duk_context* c) -> duk_ret_t {
            duk_push_heap_stash(c);
            duk_get_prop_string(c, -1, kRunApplication);
            ScriptValueWriter::pushText(c, appName);
            if (props)
                ScriptValueWriter::push(c, *props);
            else
                duk_push_undefined(c);
            duk_push_boolean(c, bundleFailed);
            duk_call(c, 3);
            ran = duk_get_boolean(c, -1) != 0;
            duk_pop_2(c);
            return 0;
        },
        "while running the application \"", appName, "\"");
    if (!ran)
        QUENLET_LOG_ERROR("No script application is registered as \"" + appName +
                          "\", because the bundle stopped at the error above before registering one; the host "
                          "runs on with nothing to do");
}

bool ScriptRuntime::answersAtOnce() const { return Queue::isMainThread() && !isRunningScript() && postedAnswers_ == 0; }

void ScriptRuntime::postAnswer(std::function<void(ScriptRuntime&)> delivery) {
    if (stopped_) return;
    ++postedAnswers_;
    asio::post(Queue::mainContext(), [weak = weak_from_this(), delivery = std::move(delivery)] {
        const auto runtime = weak.lock();
        if (!runtime) return;
        // Delivered now: no longer ahead of what the main thread answers next.
        --runtime->postedAnswers_;
        delivery(*runtime);
    });
}

template <class PushBody>
void ScriptRuntime::deliverEvent(const std::string& moduleName, const std::string& eventName,
                                 const PushBody& pushBody) {
    if (!ctx_) return;
    idleTrim_.noteWork();
    // No list: nobody ever listened to this event, and the script need not be entered.
    const auto byEvent = listIndices_.find(moduleName);
    if (byEvent == listIndices_.end()) return;
    const auto found = byEvent->second.find(eventName);
    if (found == byEvent->second.end()) return;
    const duk_uarridx_t index = found->second;
    Running running(*this);
    void* lists = lists_;
    void* const outerList = deliveringList_;
    // Called from here rather than from a script function, which would cost a call and a try per event.
    runReported(
        *this, ctx_,
        [this, lists, index, &pushBody](duk_context* c) -> duk_ret_t {
            duk_push_heapptr(c, lists);
            duk_get_prop_index(c, -1, index);
            if (!duk_is_array(c, -1)) return 0;
            // While marked as being delivered the list only grows at its end, past the length read here, so
            // listeners added or removed by a listener count from the next event on.
            const duk_idx_t list = duk_get_top_index(c);
            deliveringList_ = duk_get_heapptr(c, list);
            pushBody(c);
            const duk_size_t count = duk_get_length(c, list);
            for (duk_size_t i = 0; i < count; ++i) {
                duk_get_prop_index(c, list, static_cast<duk_uarridx_t>(i));
                if (!duk_is_object(c, -1)) {  // the hole of a removed listener
                    duk_pop(c);
                    continue;
                }
                duk_get_prop_literal(c, -1, "fn");
                duk_dup(c, -2);  // called on its entry, as `entry.fn(body)` would be
                duk_dup(c, list + 1);
                // A listener that throws is reported, and the others still hear the event.
                if (duk_pcall_method(c, 1) == DUK_EXEC_SUCCESS)
                    duk_pop(c);
                else
                    reportError(c, "in an event listener");
                duk_pop(c);  // the entry
            }
            return 0;
        },
        "in a listener of \"", eventName, "\"");
    deliveringList_ = outerList;
}

void ScriptRuntime::sendEvent(const std::string& moduleName, const std::string& eventName, Value body) {
    if (stopped_) return;
    // The common case (a socket's report on the main loop) is delivered without packing the event up.
    if (answersAtOnce()) {
        deliverEvent(moduleName, eventName, [&body](duk_context* c) { ScriptValueWriter::push(c, body); });
        return;
    }
    postAnswer([moduleName, eventName, body = std::move(body)](ScriptRuntime& runtime) {
        runtime.deliverEvent(moduleName, eventName, [&body](duk_context* c) { ScriptValueWriter::push(c, body); });
    });
}

void ScriptRuntime::sendEvent(const std::string& moduleName, const std::string& eventName,
                              std::span<const EventMember> members) {
    if (stopped_) return;
    if (answersAtOnce()) {
        deliverEvent(moduleName, eventName, [members](duk_context* c) { ScriptValueWriter::pushMembers(c, members); });
        return;
    }
    sendEvent(moduleName, eventName, EventMember::toValue(members));
}

// The callback of a script function kept in the stash.
class ScriptRuntime::Answer final : public Callback::Target {
public:
    Answer(std::weak_ptr<ScriptRuntime> runtime, FunctionId functionId)
        : runtime_(std::move(runtime)), functionId_(functionId) {}
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

    // The last copy of the callback is gone. Once called, the answer frees the script function when it is
    // delivered, which may be later (posted behind other answers): the release must not take it first.
    ~Answer() override {
        const auto runtime = runtime_.lock();
        if (!runtime || wasCalled()) return;
        // Order does not matter for a release, so it never waits behind answers.
        if (Queue::isMainThread()) {
            if (runtime->ctx_) runtime->releaseStashed(runtime->ctx_, functionId_);
        } else {
            runtime->post([functionId = functionId_](duk_context* ctx) { of(ctx).releaseStashed(ctx, functionId); });
        }
    }

    void invoke(Value args) override {
        const auto runtime = runtime_.lock();
        if (!runtime || runtime->stopped_) return;
        if (runtime->answersAtOnce()) {
            runtime->callStashed(functionId_, args, true, "in a callback");
            return;
        }
        runtime->postAnswer([functionId = functionId_, args = std::move(args)](ScriptRuntime& r) {
            r.callStashed(functionId, args, true, "in a callback");
        });
    }

private:
    const std::weak_ptr<ScriptRuntime> runtime_;
    const FunctionId functionId_;
};

Callback ScriptRuntime::makeCallback(FunctionId functionId) {
    return Callback(std::make_shared<Answer>(weak_from_this(), functionId));
}

bool ScriptRuntime::callMethod(duk_context* ctx, int methodId) {
    using Item = ScriptValueReader::Item;
    idleTrim_.noteWork();
    const int count = static_cast<int>(duk_get_top(ctx));
    // A call's items and the ids of its functions live here, outside the protected read; most calls have a few
    // arguments, which need no allocation for them.
    constexpr int kLocal = 4;
    std::array<Item, kLocal> localItems;
    std::array<FunctionId, kLocal> localIds{};
    std::vector<Item> manyItems;
    std::vector<FunctionId> manyIds;
    Item* items = localItems.data();
    FunctionId* ids = localIds.data();
    // Gives back the slots of functions not (or no longer) handed to a callback.
    const auto releaseKept = [this, ctx, count, &ids] {
        for (int i = 0; i < count; ++i)
            if (ids[i] != 0) releaseStashed(ctx, std::exchange(ids[i], 0));
    };
    try {
        if (count > kLocal) {
            manyIds.resize(static_cast<std::size_t>(count));
            ids = manyIds.data();
            manyItems.resize(static_cast<std::size_t>(count));
            items = manyItems.data();
        }
        // Slots are taken before the protected call: their bookkeeping may allocate, which must not happen
        // where Duktape may unwind.
        bool anyFunction = false;
        for (int i = 0; i < count; ++i) {
            if (duk_is_function(ctx, i)) {
                ids[i] = reserveSlot();
                anyFunction = true;
            }
        }
        void* functions = functions_;
        // A call without functions whose arguments are all plain (a write's id, text and null) is read without
        // the cost of a protected call. Otherwise one protected round reads every argument and then keeps the
        // functions: only once every argument has converted, so that a failed conversion keeps none.
        const bool readPlain = !anyFunction && ScriptValueReader::readPlain(ctx, count, items);
        if (!readPlain &&
            !ScriptBoundary::protect(ctx, [count, items, ids, functions, anyFunction](duk_context* c) -> duk_ret_t {
                ScriptValueReader::read(c, count, items);
                if (!anyFunction) return 0;
                duk_push_heapptr(c, functions);
                for (int i = 0; i < count; ++i) {
                    if (ids[i] == 0) continue;
                    duk_dup(c, i);
                    duk_put_prop_index(c, -2, slotOf(ids[i]));
                }
                duk_pop(c);
                return 0;
            })) {
            releaseKept();
            return false;
        }
        if (!readPlain) duk_pop(ctx);
        std::vector<Argument> arguments;
        std::vector<bool> loneSurrogates;  // left empty unless a text held one
        arguments.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            auto& item = items[i];
            if (item.loneSurrogate) {
                loneSurrogates.resize(static_cast<std::size_t>(count));
                loneSurrogates[static_cast<std::size_t>(i)] = true;
            }
            if (ids[i] != 0) {
                arguments.emplace_back(makeCallback(ids[i]));
                ids[i] = 0;  // the callback releases it now
            } else if (item.kind == Item::Kind::value) {
                arguments.emplace_back(std::move(item.value));
            } else {
                arguments.emplace_back(std::monostate{});
            }
        }
        if (methodHandler_) methodHandler_(methodId, Arguments(std::move(arguments), std::move(loneSurrogates)));
    } catch (const std::exception& e) {
        releaseKept();
        QUENLET_LOG_ERROR(std::string("native method call failed: ") + e.what());
    }
    return true;
}

ScriptRuntime::FunctionId ScriptRuntime::reserveSlot() {
    std::uint32_t slot = 0;
    if (freeSlots_.empty()) {
        slot = static_cast<std::uint32_t>(slots_.size());
        // Room for every slot on the free list too, so that giving one back never allocates; grown by
        // doubling, as the table itself.
        if (freeSlots_.capacity() <= slots_.size()) freeSlots_.reserve(std::max<std::size_t>(64, 2 * slots_.size()));
        slots_.push_back(0);
    } else {
        slot = freeSlots_.back();
        freeSlots_.pop_back();
    }
    const FunctionId id = (static_cast<FunctionId>(nextSerial_) << 32) | slot;
    if (++nextSerial_ == 0) nextSerial_ = 1;
    slots_[slot] = id;
    ++keptFunctions_;
    return id;
}

bool ScriptRuntime::holds(FunctionId functionId) const noexcept {
    const std::uint32_t slot = slotOf(functionId);
    return functionId != 0 && slot < slots_.size() && slots_[slot] == functionId;
}

bool ScriptRuntime::freeSlot(FunctionId functionId) noexcept {
    if (!holds(functionId)) return false;
    const std::uint32_t slot = slotOf(functionId);
    slots_[slot] = 0;
    freeSlots_.push_back(slot);
    --keptFunctions_;
    return true;
}

void ScriptRuntime::shrinkStashWhenDrained(duk_context* ctx) {
    if (keptFunctions_ != 0 || slots_.size() <= kSlotsKeptWhenDrained) return;
    void* functions = nullptr;
    if (ScriptBoundary::protect(ctx, [&functions](duk_context* c) -> duk_ret_t {
            functions = pushNewFunctions(c);
            return 0;
        })) {
        functions_ = functions;
        slots_ = {};
        freeSlots_ = {};
    }
    duk_pop(ctx);
}

void ScriptRuntime::collectGarbage() {
    if (!ctx_ || isRunningScript()) return;
    Running running(*this);  // finalizers may run script
    duk_gc(ctx_, 0);
}

bool ScriptRuntime::stashFunction(duk_context* ctx, int index, FunctionId& functionId) {
    const duk_idx_t at = duk_normalize_index(ctx, index);
    FunctionId id = 0;
    try {
        id = reserveSlot();
    } catch (const std::bad_alloc&) {
        ScriptBoundary::protect(ctx, [](duk_context* c) -> duk_ret_t {
            return duk_range_error(c, "out of memory while keeping a function");
        });
        return false;
    }
    void* functions = functions_;
    if (!ScriptBoundary::protect(ctx, [functions, id, at](duk_context* c) -> duk_ret_t {
            duk_push_heapptr(c, functions);
            duk_dup(c, at);
            duk_put_prop_index(c, -2, slotOf(id));
            duk_pop(c);
            return 0;
        })) {
        freeSlot(id);
        return false;
    }
    duk_pop(ctx);
    functionId = id;
    return true;
}

void ScriptRuntime::callStashed(FunctionId functionId, const Value& args, bool release, const char* what) {
    duk_context* ctx = ctx_;
    if (!ctx || !holds(functionId)) return;
    idleTrim_.noteWork();
    Running running(*this);
    // Released before the call, in the same protected round: a function kept during the call may take the slot.
    if (release) freeSlot(functionId);
    void* functions = functions_;
    runReported(
        *this, ctx,
        [functions, functionId, release, &args](duk_context* c) -> duk_ret_t {
            duk_push_heapptr(c, functions);
            duk_get_prop_index(c, -1, slotOf(functionId));
            if (release) {
                duk_push_undefined(c);
                duk_put_prop_index(c, -3, slotOf(functionId));
            }
            if (!duk_is_function(c, -1)) {
                duk_pop_2(c);
                return 0;
            }
            duk_idx_t count = 0;
            if (args.is_array()) {
                const auto& items = args.get_ref<const Value::array_t&>();
                for (std::size_t i = 0; i < items.size(); ++i, ++count) ScriptValueWriter::push(c, items[i]);
            }
            duk_call(c, count);
            duk_pop_2(c);
            return 0;
        },
        what);
    if (release) shrinkStashWhenDrained(ctx);
}

void ScriptRuntime::releaseStashed(duk_context* ctx, FunctionId functionId) {
    if (!freeSlot(functionId)) return;
    idleTrim_.noteWork();
    void* functions = functions_;
    ScriptBoundary::protect(ctx, [functions, functionId](duk_context* c) -> duk_ret_t {
        duk_push_heapptr(c, functions);
        duk_push_undefined(c);
        duk_put_prop_index(c, -2, slotOf(functionId));
        duk_pop(c);
        return 0;
    });
    duk_pop(ctx);
    shrinkStashWhenDrained(ctx);
}

void ScriptRuntime::reportError(duk_context* ctx, const std::string& what, const std::string& note) {
    const char* trace = duk_safe_to_stacktrace(ctx, -1);
    try {
        QUENLET_LOG_ERROR("Script error " + what + ": " +
                          withoutEngineFrames(ScriptString::toUtf8(trace ? trace : "unknown")) +
                          (note.empty() ? "" : "\n" + note));
    } catch (const std::exception&) {}
    duk_pop(ctx);
}

std::size_t ScriptRuntime::stashedFunctionCount() {
    std::size_t count = 0;
    sync([this, &count](duk_context* ctx) {
        // Counted in the table itself, not in its bookkeeping, so that a function left behind there shows.
        void* functions = functions_;
        ScriptBoundary::protect(ctx, [functions, &count](duk_context* c) -> duk_ret_t {
            duk_push_heapptr(c, functions);
            const duk_size_t length = duk_get_length(c, -1);
            for (duk_size_t i = 0; i < length; ++i) {
                duk_get_prop_index(c, -1, static_cast<duk_uarridx_t>(i));
                if (duk_is_function(c, -1)) ++count;
                duk_pop(c);
            }
            duk_pop(c);
            return 0;
        });
        duk_pop(ctx);
    });
    return count;
}

std::size_t ScriptRuntime::listenedEventCount() const {
    std::size_t count = 0;
    for (const auto& [module, byEvent] : listIndices_) count += byEvent.size();
    return count;
}

int ScriptRuntime::valueStackTop() {
    int top = -1;
    sync([&top](duk_context* ctx) { top = static_cast<int>(duk_get_top(ctx)); });
    return top;
}

}  // namespace quenlet
