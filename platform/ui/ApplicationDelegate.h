#pragma once

#include "platform/foundation/Value.h"

#include <optional>
#include <string>

namespace quenlet {

class Application;

// What the application tells its delegate: launching has finished, and a URL was opened in it.
class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;

    // Launching has finished; `launchOptions` is none when nothing launched the application with options.
    virtual bool application(Application& application, const std::optional<Value>& launchOptions) = 0;
    // A URL was opened in the application.
    virtual bool application(Application& application, const std::string& url,
                             const std::optional<std::string>& sourceApplication,
                             const std::optional<Value>& annotation) = 0;
};

}  // namespace quenlet
