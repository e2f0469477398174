/*
 * Builds a bridge for the bundle and launch options, then asks it to run the named application
 * with the initial properties, all within the constructor.
 */
#include "platform/bridge/RootView.h"

#include "platform/bridge/Bridge.h"

namespace quenlet {

RootView::RootView(const std::string& bundleURL, const std::string& moduleName,
                   const std::optional<Value>& initialProperties, const std::optional<Value>& launchOptions)
    : moduleName_(moduleName), bridge_(std::make_shared<Bridge>(bundleURL, launchOptions)) {
    bridge_->runApplication(moduleName_, initialProperties);
}

RootView::~RootView() = default;

}  // namespace quenlet
