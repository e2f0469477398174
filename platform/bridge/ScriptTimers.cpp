#include "platform/bridge/ScriptTimers.h"

#include "platform/bridge/ScriptBoundary.h"
#include "platform/bridge/ScriptRuntime.h"
#include "platform/foundation/NumberCast.h"
#include "platform/foundation/Queue.h"

#include <cmath>
#include <limits>

namespace quenlet {

std::chrono::milliseconds ScriptTimers::delayOf(double number) {
    constexpr double kLongest = 2147483647.0;
    if (!std::isfinite(number) || number < 1 || number > kLongest) return std::chrono::milliseconds(1);
    return std::chrono::milliseconds(clampedCast<std::int64_t>(number));
}

bool ScriptTimers::add(duk_context* ctx, bool repeat, int& timerId) {
    timerId = 0;
    if (!duk_is_function(ctx, 0)) return true;
    double delay = std::numeric_limits<double>::quiet_NaN();
    // ToNumber may call the script's valueOf, which may throw. Arguments after the delay are handed to the
    // function when it fires: it is kept bound to them (Function.prototype.bind, taken from this native
    // function's own prototype), with no `this`, as an unbound timer function is called.
    if (!ScriptBoundary::protect(ctx, [&delay](duk_context* c) -> duk_ret_t {
            const duk_idx_t count = duk_get_top(c);
            if (count > 1) delay = duk_to_number(c, 1);
            if (count <= 2) return 0;
            duk_push_current_function(c);
            duk_get_prototype(c, -1);
            duk_get_prop_literal(c, -1, "bind");
            duk_dup(c, 0);
            duk_push_undefined(c);
            for (duk_idx_t i = 2; i < count; ++i) duk_dup(c, i);
            duk_call_method(c, count - 1);
            return 1;
        }))
        return false;
    // The function to keep: the bound one on the stack top, else the one given.
    const duk_idx_t kept = duk_is_function(ctx, -1) ? -1 : 0;
    std::uint64_t functionId = 0;
    if (!runtime_.stashFunction(ctx, kept, functionId)) return false;
    duk_pop(ctx);
    try {
        const int id = nextTimerId_++;
        Timer timer;
        timer.timer = std::make_shared<asio::steady_timer>(Queue::mainContext());
        timer.functionId = functionId;
        timer.interval = delayOf(delay);
        timer.repeat = repeat;
        timers_.emplace(id, std::move(timer));
        arm(id);
        timerId = id;
    } catch (const std::exception&) {
        runtime_.releaseStashed(ctx, functionId);
    }
    return true;
}

void ScriptTimers::arm(int timerId) {
    auto& timer = timers_.at(timerId);
    timer.timer->expires_after(timer.interval);
    // A timer that had already expired when the runtime stopped still completes without an error: the weak
    // reference tells that the runtime (and these timers) are gone.
    timer.timer->async_wait([this, alive = runtime_.weak_from_this(), timerId](const std::error_code& ec) {
        const auto runtime = alive.lock();
        if (ec || !runtime) return;
        const auto found = timers_.find(timerId);
        if (found == timers_.end()) return;
        const std::uint64_t functionId = found->second.functionId;
        const bool repeat = found->second.repeat;
        if (repeat)
            arm(timerId);
        else
            timers_.erase(found);
        runtime_.callStashed(functionId, Value::array(), !repeat, "in a timer");
    });
}

void ScriptTimers::clear(duk_context* ctx, int timerId) {
    const auto found = timers_.find(timerId);
    if (found == timers_.end()) return;
    found->second.timer->cancel();
    const std::uint64_t functionId = found->second.functionId;
    timers_.erase(found);
    runtime_.releaseStashed(ctx, functionId);
}

void ScriptTimers::cancelAll() {
    for (auto& [id, timer] : timers_) timer.timer->cancel();
    timers_.clear();
}

}  // namespace quenlet
