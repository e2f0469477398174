/*
 * Exposes two script methods. getVersion answers with the device's system version, and
 * requestReview forwards to the store's review controller.
 */
#include "modules/Rating.h"

#include "platform/bridge/ModuleRegistry.h"
#include "platform/store/ReviewController.h"
#include "platform/ui/Device.h"

namespace quenlet {

QUENLET_EXPORT_MODULE(Rating)

std::vector<MethodExport> Rating::methodExports() {
    return {
        {"", "getVersion:(Callback)callback", [this](const Arguments& args) { getVersion(args.callback(0)); }},
        {"", "requestReview", [this](const Arguments&) { requestReview(); }},
    };
}

void Rating::getVersion(const Callback& callback) {
    // A default-made callback, passed where the script gave null, has no target, so nothing is
    // sent.
    if (!callback.isCallable()) return;
    callback(Value::array({nullptr, Device::systemVersion()}));
}

void Rating::requestReview() { ReviewController::requestReview(); }

}  // namespace quenlet
