#pragma once

#include "platform/foundation/Value.h"
#include "platform/ui/View.h"

#include <memory>
#include <optional>
#include <string>

namespace quenlet {

class Bridge;

// The view that shows a script application: it starts its own bridge for the bundle and runs the
// application registered under the module name. It owns the bridge.
class RootView : public View {
public:
    RootView(const std::string& bundleURL, const std::string& moduleName, const std::optional<Value>& initialProperties,
             const std::optional<Value>& launchOptions);
    ~RootView() override;

    const std::string& moduleName() const { return moduleName_; }
    const std::shared_ptr<Bridge>& bridge() const { return bridge_; }

private:
    std::string moduleName_;
    std::shared_ptr<Bridge> bridge_;
};

}  // namespace quenlet
