/*
 * Native functions the script calls: console output, timers, and the entry points the prelude and
 * the module methods use. installGlobals hangs console and the timer functions on an object and
 * tells variants of one native apart by magic number. The other entry points find the runtime that
 * owns the context and hand the work to it.
 */
#include "platform/bridge/ScriptBoundary.h"

#include "platform/bridge/ScriptRuntime.h"
#include "platform/bridge/ScriptString.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NumberCast.h"

#include <cstdio>
#include <string>

namespace quenlet {
namespace {

// The native entry points below follow one shape: the C++ work is done by a helper that has returned
// before the entry point's last act, which raises the script's error when the helper answered false.

duk_ret_t encodeJson(duk_context* ctx, void*) {
    duk_json_encode(ctx, -1);
    return 1;
}

// Builds the line of a console call on the stack: objects as JSON where they encode, anything else as text.
duk_ret_t formatLine(duk_context* ctx, duk_idx_t count) {
    // Room for the separator, one copy of each argument, and one more working value during
    // encoding.
    duk_require_stack(ctx, count + 2);
    duk_push_string(ctx, " ");
    for (duk_idx_t i = 0; i < count; ++i) {
        duk_dup(ctx, i);
        if (duk_is_object(ctx, -1) && !duk_is_function(ctx, -1)) {
            // A cyclic object or a throwing toJSON fails the encode, and a toJSON may yield a
            // non-string; either way the value is put back and shown as text.
            if (duk_safe_call(ctx, encodeJson, nullptr, 1, 1) != DUK_EXEC_SUCCESS || !duk_is_string(ctx, -1)) {
                duk_pop(ctx);
                duk_dup(ctx, i);
            }
        }
        duk_safe_to_string(ctx, -1);
    }
    // Joins the converted values with the separator pushed first, so log("a", {b:1}) gives a
    // {"b":1}.
    duk_join(ctx, count);
    return 1;
}

// Catches every C++ exception, so none escapes through Duktape's frames; level 0 goes to stdout
// with a newline, level 1 logs a warning, and any other level logs an error.
void writeLine(int level, const char* data, std::size_t length) noexcept {
    try {
        std::string line = ScriptString::toUtf8(std::string_view(data, length));
        if (level == 0) {
            line.push_back('\n');
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
        } else {
            Log::write(level == 1 ? LogLevel::Warning : LogLevel::Error, {}, 0, line);
        }
    } catch (...) {}
}

duk_ret_t console(duk_context* ctx) {
    const int level = duk_get_current_magic(ctx);
    const duk_idx_t count = duk_get_top(ctx);
    if (ScriptBoundary::protect(ctx, [count](duk_context* c) -> duk_ret_t { return formatLine(c, count); })) {
        duk_size_t length = 0;
        const char* text = duk_get_lstring(ctx, -1, &length);
        // When formatting threw, nothing is written; the error left on the stack is dropped when
        // the function returns 0.
        if (text) writeLine(level, text, length);
    }
    return 0;
}

duk_ret_t setTimer(duk_context* ctx) {
    int timerId = 0;
    // Magic 1 marks setInterval; on failure the value on the stack top is thrown, as the last act.
    if (!ScriptRuntime::of(ctx).timers().add(ctx, duk_get_current_magic(ctx) == 1, timerId)) return duk_throw(ctx);
    duk_push_int(ctx, timerId);
    return 1;
}

duk_ret_t clearTimer(duk_context* ctx) {
    // Anything but a number is ignored, so clearTimeout(undefined) does nothing.
    if (duk_is_number(ctx, 0)) ScriptRuntime::of(ctx).timers().clear(ctx, clampedCast<int>(duk_get_number(ctx, 0)));
    return 0;
}

}  // namespace

void ScriptBoundary::installGlobals(duk_context* ctx) {
    duk_push_object(ctx);
    const char* levels[] = {"log", "info", "warn", "error"};
    // log and info share magic 0, so both print to stdout; warn and error take 1 and 2.
    const int magics[] = {0, 0, 1, 2};
    for (int i = 0; i < 4; ++i) {
        duk_push_c_function(ctx, console, DUK_VARARGS);
        duk_set_magic(ctx, -1, magics[i]);
        duk_put_prop_string(ctx, -2, levels[i]);
    }
    duk_put_prop_string(ctx, -2, "console");
    const char* timerNames[] = {"setTimeout", "setInterval"};
    for (int i = 0; i < 2; ++i) {
        duk_push_c_function(ctx, setTimer, DUK_VARARGS);
        duk_set_magic(ctx, -1, i);
        duk_put_prop_string(ctx, -2, timerNames[i]);
    }
    // Both clear functions share one native, so clearTimeout also clears an interval.
    duk_push_c_function(ctx, clearTimer, 1);
    duk_put_prop_string(ctx, -2, "clearTimeout");
    duk_push_c_function(ctx, clearTimer, 1);
    duk_put_prop_string(ctx, -2, "clearInterval");
}

duk_ret_t ScriptBoundary::listIndex(duk_context* ctx) {
    std::uint32_t index = 0;
    if (!ScriptRuntime::of(ctx).listIndex(ctx, index)) return duk_throw(ctx);
    duk_push_uint(ctx, index);
    return 1;
}

duk_ret_t ScriptBoundary::moduleProperty(duk_context* ctx) {
    // Native, since it runs on every `host.modules.X`: the found case costs no script call.
    duk_dup(ctx, 1);
    // Arguments are target and name; a property that exists with the value undefined still counts
    // as found.
    if (duk_get_prop(ctx, 0)) return 1;
    duk_push_this(ctx);
    duk_get_prop_literal(ctx, -1, "missing");
    duk_dup(ctx, 0);
    duk_dup(ctx, 1);
    // Calls missing(target, name); what it returns, or throws, becomes the trap's result.
    duk_call(ctx, 2);
    return 1;
}

duk_ret_t ScriptBoundary::releaseList(duk_context* ctx) {
    duk_push_boolean(ctx, ScriptRuntime::of(ctx).releaseList(ctx));
    return 1;
}

duk_ret_t ScriptBoundary::delivering(duk_context* ctx) {
    // Compares the list passed in, by identity, with the list now being delivered.
    duk_push_boolean(ctx, ScriptRuntime::of(ctx).isDelivering(duk_get_heapptr(ctx, 0)));
    return 1;
}

duk_ret_t ScriptBoundary::method(duk_context* ctx) {
    // The magic is the method id stored on the function when its module was defined.
    if (!ScriptRuntime::of(ctx).callMethod(ctx, duk_get_current_magic(ctx))) return duk_throw(ctx);
    return 0;
}

}  // namespace quenlet
