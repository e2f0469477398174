#include "platform/bridge/Callback.h"

#include "platform/foundation/Log.h"

#include <atomic>
#include <cstdlib>

namespace quenlet {

struct Callback::State {
    Invoke invoke;
    Release release;
    std::atomic<bool> called{false};

    ~State() {
        if (release) release();
    }
};

Callback::Callback(Invoke invoke, Release release) : state_(std::make_shared<State>()) {
    state_->invoke = std::move(invoke);
    state_->release = std::move(release);
}

void Callback::operator()(Value args) const {
    if (!state_) return;
    if (state_->called.exchange(true)) {
        QUENLET_LOG_ERROR("fatal: a script callback was called a second time; each callback answers once");
        std::abort();
    }
    if (!args.is_array()) args = Value::array({std::move(args)});
    if (state_->invoke) state_->invoke(std::move(args));
}

bool Callback::wasCalled() const { return state_ && state_->called.load(); }

}  // namespace quenlet
