#pragma once

#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

struct duk_hthread;
typedef struct duk_hthread duk_context;

namespace quenlet {

class ScriptRuntime;

// The script's setTimeout/setInterval and their clearing: timers of the main loop, where the script runs.
class ScriptTimers {
public:
    explicit ScriptTimers(ScriptRuntime& runtime) : runtime_(runtime) {}

    // setTimeout (repeat false) or setInterval with the native call's arguments (function, delay, and the
    // arguments the function is called with). Answers true and the timer's id (0 when the first argument is
    // no function), or false with the script's error on the stack top (the delay's conversion ran script
    // that threw).
    bool add(duk_context* ctx, bool repeat, int& timerId);
    // Cancels the timer and releases its function; an unknown id is ignored.
    void clear(duk_context* ctx, int timerId);
    // Cancels every timer (the heap is going away; the stash with it).
    void cancelAll();

    // The delay rule that scripts expect: ToNumber of the given delay, then a delay that is not finite,
    // below 1 or above 2^31-1 milliseconds counts as 1 ms; fractions are dropped.
    static std::chrono::milliseconds delayOf(double number);

private:
    struct Timer {
        std::shared_ptr<asio::steady_timer> timer;
        std::uint64_t functionId = 0;
        std::chrono::milliseconds interval{0};
        bool repeat = false;
    };

    void arm(int timerId);

    ScriptRuntime& runtime_;
    int nextTimerId_ = 1;
    std::map<int, Timer> timers_;
};

}  // namespace quenlet
