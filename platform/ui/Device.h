#pragma once

#include <string>

namespace quenlet {

// The device the host runs on.
class Device {
public:
    // The operating system's version exactly as the system reports it (the kernel release on Linux);
    // empty if the system does not say.
    static std::string systemVersion();
};

}  // namespace quenlet
