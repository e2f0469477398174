/*
 * A callback shares one Target among all its copies. The first call sets an atomic flag and runs
 * the target. A second call aborts the process, and the release hook runs when the last copy goes.
 */
#include "platform/bridge/Callback.h"

#include "platform/foundation/Log.h"

#include <cstdlib>

namespace quenlet {
namespace {

class FunctionTarget final : public Callback::Target {
public:
    FunctionTarget(Callback::Invoke invoke, Callback::Release release)
        : invoke_(std::move(invoke)), release_(std::move(release)) {}
    // Runs on the last copy's release, whether or not invoke ever ran.
    ~FunctionTarget() override {
        if (release_) release_();
    }
    void invoke(Value args) override {
        if (invoke_) invoke_(std::move(args));
    }

private:
    Callback::Invoke invoke_;
    Callback::Release release_;
};

}  // namespace

Callback::Callback(Invoke invoke, Release release)
    : target_(std::make_shared<FunctionTarget>(std::move(invoke), std::move(release))) {}

void Callback::operator()(Value args) const {
    if (!target_) return;
    // The exchange both tests and sets the flag, so of two threads calling at once only one
    // reaches invoke.
    if (target_->called_.exchange(true)) {
        QUENLET_LOG_ERROR("fatal: a script callback was called a second time; each callback answers once");
        std::abort();
    }
    // The script always receives an argument list: a lone value such as "x" becomes ["x"].
    if (!args.is_array()) args = Value::array({std::move(args)});
    target_->invoke(std::move(args));
}

bool Callback::wasCalled() const { return target_ && target_->called_.load(); }

}  // namespace quenlet
