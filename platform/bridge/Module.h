#pragma once

#include "platform/bridge/Arguments.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quenlet {

class Queue;

// One exported method: the script-side name (empty: the signature up to its first colon, trimmed), the
// signature text, and the call that unpacks the script's arguments into the native method.
struct MethodExport {
    std::string scriptName;
    std::string signature;
    std::function<void(const Arguments&)> invoke;

    std::string resolvedName() const;
};

// A script module. The bridge makes one instance per bridge, finds its name and exports, and runs every
// exported method on the module's method queue (its own when it names one, else a serial queue the bridge
// makes for it), one call at a time, in call order.
class Module {
public:
    virtual ~Module() = default;

    // Empty: the script knows the module by its class name less a leading "RCT".
    virtual std::string moduleName() const { return {}; }
    virtual std::vector<MethodExport> methodExports() = 0;
    // Null: the bridge makes a serial queue for the module.
    virtual std::shared_ptr<Queue> methodQueue() const { return nullptr; }
    // Called once by the bridge before it releases the module.
    virtual void invalidate() {}

    // The name under which the script sees a module of class `className`.
    static std::string scriptName(const Module& module, std::string_view className);
};

}  // namespace quenlet
