#include "platform/bridge/ScriptRuntime.h"

#include "platform/bridge/ScriptString.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Queue.h"

#include <duktape.h>

#include <asio/post.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace quenlet {
namespace {

// The script side of `host`: apps, event subscriptions and their dispatch. Plain ES5 for Duktape.
constexpr const char kPrelude[] = R"JS(
(function (native) {
  var apps = {};
  var subscriptions = {};
  function eventsOf(moduleName) {
    var module = native.modules[moduleName];
    if (!module || typeof module.addListener !== 'function') {
      throw new Error('host.events: module "' + moduleName + '" sends no events');
    }
    return {
      on: function (eventName, fn) {
        if (typeof fn !== 'function') { throw new TypeError('host.events().on: the listener must be a function'); }
        var byEvent = subscriptions[moduleName] || (subscriptions[moduleName] = {});
        var list = byEvent[eventName] || (byEvent[eventName] = []);
        var entry = { fn: fn };
        list.push(entry);
        module.addListener(eventName);
        var removed = false;
        return {
          remove: function () {
            if (removed) { return; }
            removed = true;
            var i = list.indexOf(entry);
            if (i >= 0) { list.splice(i, 1); }
            module.removeListeners(1);
          }
        };
      }
    };
  }
  var host = {
    modules: native.modules,
    events: eventsOf,
    registerApp: function (name, fn) {
      if (typeof name !== 'string' || typeof fn !== 'function') {
        throw new TypeError('host.registerApp(name, fn): a name and a function are needed');
      }
      apps[name] = fn;
    }
  };
  function dispatch(moduleName, eventName, body) {
    var byEvent = subscriptions[moduleName];
    var list = byEvent && byEvent[eventName];
    if (!list) { return; }
    var copy = list.slice();
    for (var i = 0; i < copy.length; i++) {
      try { copy[i].fn(body); } catch (e) { native.reportError(e); }
    }
  }
  function runApplication(name, props) {
    var app = apps[name];
    if (typeof app !== 'function') {
      var names = [];
      for (var k in apps) { if (apps.hasOwnProperty(k)) { names.push('"' + k + '"'); } }
      throw new Error('No script application is registered as "' + name + '" (registered: ' +
                      (names.length ? names.join(', ') : 'none') + ')');
    }
    app(props);
  }
  return { host: host, dispatch: dispatch, runApplication: runApplication };
})
)JS";

constexpr const char kFunctions[] = "fns";
constexpr const char kModules[] = "modules";
constexpr const char kDispatch[] = "dispatch";
constexpr const char kRunApplication[] = "runApplication";
constexpr int kMaxDepth = 64;
// Events queued for the script beyond which a sender waits.
constexpr std::size_t kMaxPendingEvents = 256;

void fatalHandler(void*, const char* message) {
    Log::write(LogLevel::Error, "ScriptRuntime.cpp", __LINE__,
               std::string("fatal script engine error: ") + (message ? message : "unknown"));
    std::abort();
}

// Reads the text of the value at `index` as UTF-8 (any value; never throws).
std::string textOf(duk_context* ctx, duk_idx_t index) {
    duk_size_t length = 0;
    const char* data = duk_safe_to_lstring(ctx, index, &length);
    return ScriptString::toUtf8(std::string_view(data, length));
}

}  // namespace

std::shared_ptr<ScriptRuntime> ScriptRuntime::create() {
    auto runtime = std::make_shared<ScriptRuntime>(Key());
    runtime->start();
    return runtime;
}

ScriptRuntime::ScriptRuntime(Key) : guard_(context_.get_executor()) {}

ScriptRuntime::~ScriptRuntime() { stop(); }

void ScriptRuntime::start() {
    thread_ = std::thread([this] { Queue::runAttentively(context_); });
    threadId_ = thread_.get_id();
    asio::post(context_, [this] {
        ctx_ = duk_create_heap(nullptr, nullptr, nullptr, this, fatalHandler);
        if (!ctx_) fatalHandler(nullptr, "cannot create the script heap");
        setUp(ctx_);
    });
}

void ScriptRuntime::stop() {
    if (stopped_.exchange(true)) return;
    {
        std::lock_guard lock(backlogMutex_);
        backlogChanged_.notify_all();
    }
    asio::post(context_, [this] {
        for (auto& [id, timer] : timers_) timer.timer->cancel();
        timers_.clear();
        if (ctx_) duk_destroy_heap(ctx_);
        ctx_ = nullptr;
        context_.stop();
    });
    guard_.reset();
    if (thread_.joinable()) {
        if (isScriptThread())
            thread_.detach();
        else
            thread_.join();
    }
}

void ScriptRuntime::post(std::function<void(duk_context*)> task) {
    if (stopped_) return;
    asio::post(context_, [this, task = std::move(task)] {
        if (ctx_) task(ctx_);
    });
}

void ScriptRuntime::sync(const std::function<void(duk_context*)>& task) {
    std::promise<void> done;
    auto finished = done.get_future();
    asio::post(context_, [&] {
        if (ctx_) task(ctx_);
        done.set_value();
    });
    finished.wait();
}

ScriptRuntime& ScriptRuntime::of(duk_context* ctx) {
    duk_memory_functions functions;
    duk_get_memory_functions(ctx, &functions);
    return *static_cast<ScriptRuntime*>(functions.udata);
}

void ScriptRuntime::setUp(duk_context* ctx) {
    duk_push_heap_stash(ctx);
    duk_push_object(ctx);
    duk_put_prop_string(ctx, -2, kFunctions);

    duk_push_global_object(ctx);
    duk_push_object(ctx);
    const char* levels[] = {"log", "info", "warn", "error"};
    const int magics[] = {0, 0, 1, 2};
    for (int i = 0; i < 4; ++i) {
        duk_push_c_function(ctx, nativeConsole, DUK_VARARGS);
        duk_set_magic(ctx, -1, magics[i]);
        duk_put_prop_string(ctx, -2, levels[i]);
    }
    duk_put_prop_string(ctx, -2, "console");
    const char* timerNames[] = {"setTimeout", "setInterval"};
    for (int i = 0; i < 2; ++i) {
        duk_push_c_function(ctx, nativeSetTimer, DUK_VARARGS);
        duk_set_magic(ctx, -1, i);
        duk_put_prop_string(ctx, -2, timerNames[i]);
    }
    duk_push_c_function(ctx, nativeClearTimer, 1);
    duk_put_prop_string(ctx, -2, "clearTimeout");
    duk_push_c_function(ctx, nativeClearTimer, 1);
    duk_put_prop_string(ctx, -2, "clearInterval");

    // native = { modules: {}, reportError: fn }; the prelude answers { host, dispatch, runApplication }.
    if (duk_peval_string(ctx, kPrelude) != 0) fatalHandler(nullptr, duk_safe_to_string(ctx, -1));
    duk_push_object(ctx);
    duk_push_object(ctx);
    duk_dup(ctx, -1);
    duk_put_prop_string(ctx, -6, kModules);  // heap stash
    duk_put_prop_string(ctx, -2, kModules);
    duk_push_c_function(ctx, nativeReportError, 1);
    duk_put_prop_string(ctx, -2, "reportError");
    if (duk_pcall(ctx, 1) != 0) fatalHandler(nullptr, duk_safe_to_string(ctx, -1));
    duk_get_prop_string(ctx, -1, "host");
    duk_put_prop_string(ctx, -3, "host");  // global
    duk_get_prop_string(ctx, -1, kDispatch);
    duk_put_prop_string(ctx, -4, kDispatch);  // heap stash
    duk_get_prop_string(ctx, -1, kRunApplication);
    duk_put_prop_string(ctx, -4, kRunApplication);
    duk_pop_3(ctx);  // prelude result, global, heap stash
}

void ScriptRuntime::setMethodHandler(MethodHandler handler) {
    sync([this, &handler](duk_context*) { methodHandler_ = std::move(handler); });
}

void ScriptRuntime::defineModule(const std::string& moduleName, std::vector<std::pair<std::string, int>> methods) {
    post([moduleName, methods = std::move(methods)](duk_context* ctx) {
        duk_push_heap_stash(ctx);
        duk_get_prop_string(ctx, -1, kModules);
        duk_push_object(ctx);
        for (const auto& [name, id] : methods) {
            duk_push_c_function(ctx, nativeMethod, DUK_VARARGS);
            duk_set_magic(ctx, -1, id);
            duk_put_prop_lstring(ctx, -2, name.data(), name.size());
        }
        duk_put_prop_lstring(ctx, -2, moduleName.data(), moduleName.size());
        duk_pop_2(ctx);
    });
}

void ScriptRuntime::loadAndRun(std::string source, std::string fileName, std::string appName,
                               std::optional<Value> initialProperties) {
    post([this, source = std::move(source), fileName = std::move(fileName), appName = std::move(appName),
          props = std::move(initialProperties)](duk_context* ctx) {
        evaluate(ctx, source, fileName);
        runApplication(ctx, appName, props);
    });
}

void ScriptRuntime::evaluate(duk_context* ctx, const std::string& source, const std::string& fileName) {
    duk_push_lstring(ctx, fileName.data(), fileName.size());
    if (duk_pcompile_lstring_filename(ctx, 0, source.data(), source.size()) != 0) {
        reportError(ctx, "while compiling the bundle");
        duk_pop(ctx);
        return;
    }
    if (duk_pcall(ctx, 0) != 0) reportError(ctx, "while running the bundle");
    duk_pop(ctx);
}

void ScriptRuntime::runApplication(duk_context* ctx, const std::string& appName, const std::optional<Value>& props) {
    duk_push_heap_stash(ctx);
    duk_get_prop_string(ctx, -1, kRunApplication);
    duk_push_lstring(ctx, appName.data(), appName.size());
    if (props)
        pushValue(ctx, *props);
    else
        duk_push_undefined(ctx);
    if (duk_pcall(ctx, 2) != 0) reportError(ctx, ("while running the application \"" + appName + "\"").c_str());
    duk_pop_2(ctx);
}

void ScriptRuntime::sendEvent(const std::string& moduleName, const std::string& eventName, Value body) {
    {
        std::unique_lock lock(backlogMutex_);
        if (!isScriptThread())
            backlogChanged_.wait(lock, [this] { return pendingEvents_ < kMaxPendingEvents || stopped_; });
        ++pendingEvents_;
    }
    post([moduleName, eventName, body = std::move(body)](duk_context* ctx) {
        duk_push_heap_stash(ctx);
        duk_get_prop_string(ctx, -1, kDispatch);
        duk_push_lstring(ctx, moduleName.data(), moduleName.size());
        duk_push_lstring(ctx, eventName.data(), eventName.size());
        pushValue(ctx, body);
        if (duk_pcall(ctx, 3) != 0) of(ctx).reportError(ctx, ("in a listener of \"" + eventName + "\"").c_str());
        duk_pop_2(ctx);
        of(ctx).eventDelivered();
    });
}

void ScriptRuntime::eventDelivered() {
    std::lock_guard lock(backlogMutex_);
    if (pendingEvents_-- == kMaxPendingEvents) backlogChanged_.notify_all();
}

Callback ScriptRuntime::makeCallback(std::uint32_t functionId) {
    std::weak_ptr<ScriptRuntime> weak = weak_from_this();
    return Callback(
        [weak, functionId](Value args) {
            if (auto runtime = weak.lock())
                runtime->post([functionId, args = std::move(args)](duk_context* ctx) {
                    of(ctx).callStashed(ctx, functionId, args, true);
                });
        },
        [weak, functionId] {
            if (auto runtime = weak.lock())
                runtime->post([functionId](duk_context* ctx) { of(ctx).releaseStashed(ctx, functionId); });
        });
}

std::uint32_t ScriptRuntime::stashFunction(duk_context* ctx, int index) {
    index = duk_normalize_index(ctx, index);
    const std::uint32_t id = nextFunctionId_++;
    duk_push_heap_stash(ctx);
    duk_get_prop_string(ctx, -1, kFunctions);
    duk_dup(ctx, index);
    duk_put_prop_index(ctx, -2, id);
    duk_pop_2(ctx);
    return id;
}

void ScriptRuntime::callStashed(duk_context* ctx, std::uint32_t id, const Value& args, bool release) {
    duk_push_heap_stash(ctx);
    duk_get_prop_string(ctx, -1, kFunctions);
    duk_get_prop_index(ctx, -1, id);
    if (!duk_is_function(ctx, -1)) {
        duk_pop_3(ctx);
        return;
    }
    duk_idx_t count = 0;
    if (args.is_array()) {
        for (const auto& arg : args) {
            pushValue(ctx, arg);
            ++count;
        }
    }
    if (duk_pcall(ctx, count) != 0) reportError(ctx, "in a callback");
    duk_pop(ctx);
    if (release) duk_del_prop_index(ctx, -1, id);
    duk_pop_2(ctx);
}

void ScriptRuntime::releaseStashed(duk_context* ctx, std::uint32_t id) {
    duk_push_heap_stash(ctx);
    duk_get_prop_string(ctx, -1, kFunctions);
    duk_del_prop_index(ctx, -1, id);
    duk_pop_2(ctx);
}

void ScriptRuntime::reportError(duk_context* ctx, const char* what) {
    const char* trace = duk_safe_to_stacktrace(ctx, -1);
    QUENLET_LOG_ERROR(std::string("Script error ") + what + ": " + ScriptString::toUtf8(trace ? trace : "unknown"));
}

Arguments ScriptRuntime::readArguments(duk_context* ctx) {
    const duk_idx_t top = duk_get_top(ctx);
    std::vector<Argument> items;
    items.reserve(static_cast<std::size_t>(top));
    for (duk_idx_t i = 0; i < top; ++i) {
        if (duk_is_function(ctx, i))
            items.emplace_back(makeCallback(stashFunction(ctx, i)));
        else if (duk_is_null_or_undefined(ctx, i))
            items.emplace_back(std::monostate{});
        else
            items.emplace_back(toValue(ctx, i));
    }
    return Arguments(std::move(items));
}

// Native entry points: C++ work happens in helpers that catch everything and leave nothing with a
// destructor on this frame, so Duktape may unwind through it safely.
int ScriptRuntime::nativeMethod(duk_context* ctx) {
    ScriptRuntime& runtime = of(ctx);
    const int id = duk_get_current_magic(ctx);
    try {
        if (runtime.methodHandler_) runtime.methodHandler_(id, runtime.readArguments(ctx));
    } catch (const std::exception& e) {
        QUENLET_LOG_ERROR(std::string("native method call failed: ") + e.what());
    }
    return 0;
}

int ScriptRuntime::nativeConsole(duk_context* ctx) {
    const int level = duk_get_current_magic(ctx);
    try {
        std::string line;
        const duk_idx_t top = duk_get_top(ctx);
        for (duk_idx_t i = 0; i < top; ++i) {
            if (i) line.push_back(' ');
            if (duk_is_object(ctx, i) && !duk_is_function(ctx, i)) {
                duk_get_global_string(ctx, "JSON");
                duk_get_prop_string(ctx, -1, "stringify");
                duk_dup(ctx, i);
                if (duk_pcall(ctx, 1) == 0 && duk_is_string(ctx, -1))
                    line += textOf(ctx, -1);
                else
                    line += textOf(ctx, i);
                duk_pop_2(ctx);
            } else {
                line += textOf(ctx, i);
            }
        }
        if (level == 0) {
            line.push_back('\n');
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
        } else {
            Log::write(level == 1 ? LogLevel::Warning : LogLevel::Error, {}, 0, line);
        }
    } catch (const std::exception&) {
    }
    return 0;
}

int ScriptRuntime::nativeSetTimer(duk_context* ctx) {
    const int id = of(ctx).addTimer(ctx, duk_get_current_magic(ctx) == 1);
    duk_push_int(ctx, id);
    return 1;
}

int ScriptRuntime::nativeClearTimer(duk_context* ctx) {
    if (duk_is_number(ctx, 0)) of(ctx).clearTimer(ctx, duk_get_int(ctx, 0));
    return 0;
}

int ScriptRuntime::nativeReportError(duk_context* ctx) {
    of(ctx).reportError(ctx, "in an event listener");
    return 0;
}

int ScriptRuntime::addTimer(duk_context* ctx, bool repeat) {
    if (!duk_is_function(ctx, 0)) return 0;
    double delay = duk_get_number_default(ctx, 1, 0);
    if (!std::isfinite(delay) || delay < 0) delay = 0;
    try {
        const int timerId = nextTimerId_++;
        Timer timer;
        timer.timer = std::make_shared<asio::steady_timer>(context_);
        timer.functionId = stashFunction(ctx, 0);
        timer.interval = std::chrono::milliseconds(static_cast<long long>(delay));
        timer.repeat = repeat;
        timers_.emplace(timerId, std::move(timer));
        armTimer(timerId);
        return timerId;
    } catch (const std::exception&) {
        return 0;
    }
}

void ScriptRuntime::armTimer(int timerId) {
    auto& timer = timers_.at(timerId);
    timer.timer->expires_after(timer.interval);
    timer.timer->async_wait([this, timerId](const std::error_code& ec) {
        if (ec || !ctx_) return;
        const auto found = timers_.find(timerId);
        if (found == timers_.end()) return;
        const std::uint32_t functionId = found->second.functionId;
        if (found->second.repeat) {
            armTimer(timerId);
            callStashed(ctx_, functionId, Value::array(), false);
        } else {
            timers_.erase(found);
            callStashed(ctx_, functionId, Value::array(), true);
        }
    });
}

void ScriptRuntime::clearTimer(duk_context* ctx, int timerId) {
    const auto found = timers_.find(timerId);
    if (found == timers_.end()) return;
    found->second.timer->cancel();
    const std::uint32_t functionId = found->second.functionId;
    timers_.erase(found);
    releaseStashed(ctx, functionId);
}

std::size_t ScriptRuntime::stashedFunctionCount() {
    std::size_t count = 0;
    sync([&count](duk_context* ctx) {
        duk_push_heap_stash(ctx);
        duk_get_prop_string(ctx, -1, kFunctions);
        duk_enum(ctx, -1, DUK_ENUM_OWN_PROPERTIES_ONLY);
        while (duk_next(ctx, -1, 0)) {
            ++count;
            duk_pop(ctx);
        }
        duk_pop_3(ctx);
    });
    return count;
}

int ScriptRuntime::valueStackTop() {
    int top = -1;
    sync([&top](duk_context* ctx) { top = static_cast<int>(duk_get_top(ctx)); });
    return top;
}

void ScriptRuntime::pushValue(duk_context* ctx, const Value& value) {
    switch (value.type()) {
        case Value::value_t::null: duk_push_null(ctx); break;
        case Value::value_t::boolean: duk_push_boolean(ctx, value.get<bool>()); break;
        case Value::value_t::number_integer: duk_push_number(ctx, static_cast<double>(value.get<std::int64_t>())); break;
        case Value::value_t::number_unsigned: duk_push_number(ctx, static_cast<double>(value.get<std::uint64_t>())); break;
        case Value::value_t::number_float: duk_push_number(ctx, value.get<double>()); break;
        case Value::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            if (ScriptString::isAscii(text)) {
                duk_push_lstring(ctx, text.data(), text.size());  // the common case, socket data included
            } else {
                const std::string converted = ScriptString::fromUtf8(text);
                duk_push_lstring(ctx, converted.data(), converted.size());
            }
            break;
        }
        case Value::value_t::array: {
            const duk_idx_t array = duk_push_array(ctx);
            duk_uarridx_t index = 0;
            for (const auto& item : value) {
                pushValue(ctx, item);
                duk_put_prop_index(ctx, array, index++);
            }
            break;
        }
        case Value::value_t::object: {
            const duk_idx_t object = duk_push_object(ctx);
            for (const auto& [key, item] : value.items()) {
                const std::string name = ScriptString::fromUtf8(key);
                pushValue(ctx, item);
                duk_put_prop_lstring(ctx, object, name.data(), name.size());
            }
            break;
        }
        default: duk_push_undefined(ctx); break;
    }
}

Value ScriptRuntime::toValue(duk_context* ctx, int index, int depth) {
    index = duk_normalize_index(ctx, index);
    switch (duk_get_type(ctx, index)) {
        case DUK_TYPE_BOOLEAN: return Value(static_cast<bool>(duk_get_boolean(ctx, index)));
        case DUK_TYPE_NUMBER: {
            const double number = duk_get_number(ctx, index);
            // Whole numbers stay integers so that 7 reads as 7; 2.5 stays 2.5.
            if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 9007199254740992.0)
                return Value(static_cast<std::int64_t>(number));
            return Value(number);
        }
        case DUK_TYPE_STRING: {
            duk_size_t length = 0;
            const char* data = duk_get_lstring(ctx, index, &length);
            return Value(ScriptString::toUtf8(std::string_view(data, length)));
        }
        case DUK_TYPE_OBJECT: {
            if (duk_is_function(ctx, index) || depth >= kMaxDepth) return Value();
            if (duk_is_array(ctx, index)) {
                Value array = Value::array();
                const auto length = duk_get_length(ctx, index);
                for (duk_size_t i = 0; i < length; ++i) {
                    duk_get_prop_index(ctx, index, static_cast<duk_uarridx_t>(i));
                    array.push_back(toValue(ctx, -1, depth + 1));
                    duk_pop(ctx);
                }
                return array;
            }
            Value object = Value::object();
            duk_enum(ctx, index, DUK_ENUM_OWN_PROPERTIES_ONLY);
            while (duk_next(ctx, -1, 1)) {
                duk_size_t length = 0;
                const char* key = duk_get_lstring(ctx, -2, &length);
                if (key && !duk_is_function(ctx, -1))
                    object[ScriptString::toUtf8(std::string_view(key, length))] = toValue(ctx, -1, depth + 1);
                duk_pop_2(ctx);
            }
            duk_pop(ctx);
            return object;
        }
        default: return Value();
    }
}

}  // namespace quenlet
