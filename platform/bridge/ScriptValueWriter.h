#pragma once

#include "platform/bridge/EventMember.h"
#include "platform/foundation/Value.h"

#include <cstdint>
#include <span>
#include <string_view>

struct duk_hthread;
typedef struct duk_hthread duk_context;

namespace quenlet {

// `Value` to script values. Bytes (a binary value) reach the script as their Base64 text, the form in which
// the script exchanges bytes with the modules; socket data goes this way without a text copy in between.
// Pushing allocates in the script heap and so may throw (by longjmp) when the heap is exhausted: call it
// only inside duk_safe_call/duk_pcall. It keeps no C++ object with a destructor on its frames; text is
// converted straight into memory of the script heap.
class ScriptValueWriter {
public:
    static void push(duk_context* ctx, const Value& value);
    // Pushes UTF-8 text as a script string.
    static void pushText(duk_context* ctx, std::string_view utf8);
    // Pushes the Base64 text of `bytes` as a script string, encoded straight into the heap's memory.
    static void pushBase64(duk_context* ctx, std::span<const std::uint8_t> bytes);
    // Pushes the object that flat members describe; their literal names are keys the engine keeps by address.
    static void pushMembers(duk_context* ctx, std::span<const EventMember> members);
};

}  // namespace quenlet
