/*
 * Reports uname's release text, or an empty text when uname fails.
 */
#include "platform/ui/Device.h"

#include <sys/utsname.h>

namespace quenlet {

std::string Device::systemVersion() {
    struct utsname names {};
    if (::uname(&names) != 0) return {};
    return names.release;
}

}  // namespace quenlet
