#pragma once

#include "platform/foundation/Value.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct duk_hthread;
typedef struct duk_hthread duk_context;

namespace quenlet {

// Script values to `Value`. Reading a property may run a getter or a Proxy trap, and those may throw,
// which Duktape does by longjmp. So the whole walk runs inside duk_safe_call, in frames that hold only
// plain pointers and numbers; the values it builds live in the caller's frame, outside the protected call,
// and are used only once the call has succeeded. The walk refuses what it cannot finish: a cycle
// (TypeError), nesting beyond `maxDepth` and more than `maxElements` values or `maxBytes` of text in one
// read (RangeError), so that a small script object cannot stand for an enormous tree.
class ScriptValueReader {
public:
    static constexpr int maxDepth = 64;
    static constexpr std::size_t maxElements = 1'000'000;
    static constexpr std::size_t maxBytes = 64u << 20;

    // One argument of a native call.
    struct Item {
        enum class Kind { absent, value, function } kind = Kind::absent;
        Value value;
        // A text argument that held a lone surrogate: it reads as text with U+FFFD, but has no strict form.
        bool loneSurrogate = false;
    };

    // Reads the values at stack indices [0, count) of the current frame into items[0, count). Runs only
    // inside a protected call (ScriptBoundary::protect), with `items` living outside it: a refused or
    // throwing argument raises the script's error by longjmp, and `items` are then unspecified.
    // Functions are only marked: keeping them is the caller's business, once the read has succeeded.
    static void read(duk_context* ctx, int count, Item* items);
    // The same read without a protected call, for a call whose arguments are all plain (undefined, null,
    // booleans, numbers and texts within `maxBytes`): reading those runs no script and raises nothing.
    // False, with `items` left empty, when one is not plain or memory runs out; `read` then does the work,
    // and raises whatever error is due.
    static bool readPlain(duk_context* ctx, int count, Item* items) noexcept;
};

}  // namespace quenlet
