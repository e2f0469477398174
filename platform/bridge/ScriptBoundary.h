#pragma once

#include <duktape.h>

#include <type_traits>

namespace quenlet {

// Where native code and the script meet. Duktape raises script errors by longjmp (the library is built as
// C), so any Duktape call that can throw would skip the destructors of C++ objects on the frames it unwinds.
// The rule, kept here:
// - every such call runs inside `protect` (duk_safe_call), whose body keeps no object with a destructor on
//   its own frame (captured references and plain values only);
// - C++ values are built from what the protected call left, after it returned;
// - a native entry point does its C++ work in a helper that has returned (its objects destroyed) before the
//   entry point raises a script error, which it does only as its last act.
class ScriptBoundary {
public:
    // Runs `body(ctx)` protected; the body answers 0, or 1 to hand back the value on its stack top.
    // Answers true when it returned, with that value (or undefined) on the stack top; false when it threw,
    // with the error on the stack top. Either way the stack is one value taller than before the call.
    template <class Body>
    static bool protect(duk_context* ctx, Body&& body) {
        using Stored = std::remove_reference_t<Body>;
        return duk_safe_call(
                   ctx, [](duk_context* c, void* udata) -> duk_ret_t { return (*static_cast<Stored*>(udata))(c); },
                   const_cast<std::remove_const_t<Stored>*>(&body), 0, 1) == DUK_EXEC_SUCCESS;
    }

    // Defines `console` and the timer functions on the object at the stack top.
    static void installGlobals(duk_context* ctx);
    static duk_ret_t method(duk_context* ctx);
    static duk_ret_t listIndex(duk_context* ctx);
    // The `get` trap of host.modules (target, name, receiver; `this` the handler): what the target has under
    // the name, own or inherited; a name it lacks goes to the handler's `missing(target, name)`.
    static duk_ret_t moduleProperty(duk_context* ctx);
    static duk_ret_t releaseList(duk_context* ctx);
    static duk_ret_t delivering(duk_context* ctx);
};

}  // namespace quenlet
