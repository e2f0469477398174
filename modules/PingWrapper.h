#pragma once

#include "platform/bridge/Module.h"

#include <optional>
#include <string>

namespace quenlet {

// Script module "PingWrapper": whether a host answers ICMP echo. Each call is a run of its own; the module
// keeps nothing between calls.
class PingWrapper : public Module {
public:
    std::vector<MethodExport> methodExports() override;

    // Answers (null, host) once, at the first echo reply within the ping window; otherwise never.
    void ping(std::optional<std::string> host, Callback callback);
};

}  // namespace quenlet
