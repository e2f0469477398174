#pragma once

#include "platform/foundation/Value.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace quenlet {

// A one-shot answer to the script. Callable once, from any thread, with an array whose elements the script
// function receives as its arguments. A second call of a real callback is a fatal error. A default-made
// callback (what a method gets where the script passed null) does nothing.
class Callback {
public:
    using Invoke = std::function<void(Value args)>;
    using Release = std::function<void()>;

    // What a callback does: `invoke` on its one call; its destructor runs when the last copy of the callback
    // goes, whether or not it was called. The bridge's own callbacks derive from it, one allocation each.
    class Target {
    public:
        Target() = default;
        virtual ~Target() = default;
        Target(const Target&) = delete;
        Target& operator=(const Target&) = delete;
        virtual void invoke(Value args) = 0;

    protected:
        // Whether the callback was called: set before invoke() runs.
        bool wasCalled() const { return called_.load(); }

    private:
        friend class Callback;
        std::atomic<bool> called_{false};
    };

    Callback() = default;
    // `release` runs once when the last copy goes, whether or not the callback was called.
    explicit Callback(Invoke invoke, Release release = {});
    explicit Callback(std::shared_ptr<Target> target) : target_(std::move(target)) {}

    void operator()(Value args = Value::array()) const;

    bool isCallable() const { return target_ != nullptr; }
    bool wasCalled() const;

private:
    std::shared_ptr<Target> target_;
};

}  // namespace quenlet
