#pragma once

#include "platform/foundation/Value.h"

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

    Callback() = default;
    // `release` runs once when the last copy goes, whether or not the callback was called.
    explicit Callback(Invoke invoke, Release release = {});

    void operator()(Value args = Value::array()) const;

    bool isCallable() const { return state_ != nullptr; }
    bool wasCalled() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quenlet
