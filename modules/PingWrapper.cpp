/*
 * Exposes ping(host, callback) to the script. Each call makes a new PingItem and starts it; the
 * run keeps itself alive through its own pending closures.
 */
#include "modules/PingWrapper.h"

#include "modules/PingItem.h"
#include "platform/bridge/ModuleRegistry.h"

namespace quenlet {

QUENLET_EXPORT_MODULE(PingWrapper)

std::vector<MethodExport> PingWrapper::methodExports() {
    return {
        {"", "ping:(string)host callback:(Callback)callback",
         [this](const Arguments& args) { ping(args.string(0), args.callback(1)); }},
    };
}

void PingWrapper::ping(std::optional<std::string> host, Callback callback) {
    // The shared_ptr is required because doPing calls shared_from_this; this temporary is dropped
    // at once.
    std::make_shared<PingItem>()->doPing(std::move(host), std::move(callback));
}

}  // namespace quenlet
