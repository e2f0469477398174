#pragma once

#include "platform/foundation/Value.h"

#include <string_view>

struct duk_hthread;
typedef struct duk_hthread duk_context;

namespace quenlet {

// `Value` to script values. Pushing allocates in the script heap and so may throw (by longjmp) when the
// heap is exhausted: call it only inside duk_safe_call/duk_pcall. It keeps no C++ object with a destructor
// on its frames; text is converted straight into memory of the script heap.
class ScriptValueWriter {
public:
    static void push(duk_context* ctx, const Value& value);
    // Pushes UTF-8 text as a script string.
    static void pushText(duk_context* ctx, std::string_view utf8);
};

}  // namespace quenlet
