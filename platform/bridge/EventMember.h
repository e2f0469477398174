#pragma once

#include "platform/foundation/Value.h"

#include <cstdint>
#include <span>
#include <variant>

namespace quenlet {

// A member of a flat event body, made on the sender's stack and read before the send returns: a name that
// is a string literal (the engine keeps a literal's key by its address, so it costs no lookup; a name built
// at run time must not be used) and a number or bytes, which the script receives as their Base64 text. A
// busy socket's "data" goes this way, so that no Value is built for an event the script takes at once.
// List the members in the order of their names: a body that has to wait becomes a Value, whose members
// come in that order, and the script then sees the same order either way.
struct EventMember {
    const char* name;
    std::variant<double, std::span<const std::uint8_t>> value;

    // The members as a Value that owns what it holds, for an event that has to wait: an object whose numbers
    // are as numberValue makes them and whose bytes are binary, as the same body sent as a Value would be.
    static Value toValue(std::span<const EventMember> members);
};

}  // namespace quenlet
