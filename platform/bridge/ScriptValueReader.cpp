#include "platform/bridge/ScriptValueReader.h"

#include "platform/bridge/ScriptString.h"

#include <duktape.h>

#include <string_view>

namespace quenlet {
namespace {

// Everything below runs inside duk_safe_call and may be unwound by longjmp at any Duktape call. No frame
// here holds an object with a destructor; the C++ work that allocates is done by the `set*` helpers, which
// finish before the next Duktape call and answer failure instead of throwing.

struct Walk {
    std::size_t elements = 0;
    std::size_t bytes = 0;
    int depth = 0;
    // Only the first `depth` entries are read: left unset, which saves clearing them on every call.
    void* ancestors[ScriptValueReader::maxDepth];
    bool loneSurrogate = false;
};

bool setNumber(Value* target, double number) noexcept {
    *target = numberValue(number);
    return true;
}

bool setText(Value* target, const char* data, std::size_t length, bool* loneSurrogate) noexcept {
    try {
        bool lone = false;
        *target = ScriptString::toUtf8(std::string_view(data, length), &lone);
        if (lone) *loneSurrogate = true;
        return true;
    } catch (...) {
        return false;
    }
}

Value* appendElement(Value* array) noexcept {
    try {
        array->push_back(Value());
        return &array->back();
    } catch (...) {
        return nullptr;
    }
}

Value* insertMember(Value* object, const char* key, std::size_t length) noexcept {
    try {
        return &(*object)[ScriptString::toUtf8(std::string_view(key, length))];
    } catch (...) {
        return nullptr;
    }
}

bool setContainer(Value* target, bool array) noexcept {
    try {
        *target = array ? Value::array() : Value::object();
        return true;
    } catch (...) {
        return false;
    }
}

void outOfMemory(duk_context* ctx) { duk_range_error(ctx, "out of memory while converting an argument"); }

void countElement(duk_context* ctx, Walk* walk, std::size_t more) {
    if (more > ScriptValueReader::maxElements - walk->elements)
        duk_range_error(ctx, "argument too large: more than %lu values in one call",
                        static_cast<unsigned long>(ScriptValueReader::maxElements));
    walk->elements += more;
}

void countBytes(duk_context* ctx, Walk* walk, std::size_t more) {
    if (more > ScriptValueReader::maxBytes - walk->bytes)
        duk_range_error(ctx, "argument too large: more than %lu bytes of text in one call",
                        static_cast<unsigned long>(ScriptValueReader::maxBytes));
    walk->bytes += more;
}

void readInto(duk_context* ctx, duk_idx_t index, Value* target, Walk* walk);

void readMembers(duk_context* ctx, duk_idx_t index, Value* target, Walk* walk) {
    if (duk_is_array(ctx, index)) {
        if (!setContainer(target, true)) outOfMemory(ctx);
        const duk_size_t length = duk_get_length(ctx, index);
        // Counted before the walk, so that a sparse array of length 2^32-1 is refused at once.
        countElement(ctx, walk, length);
        for (duk_size_t i = 0; i < length; ++i) {
            duk_get_prop_index(ctx, index, static_cast<duk_uarridx_t>(i));
            Value* element = appendElement(target);
            if (!element) outOfMemory(ctx);
            readInto(ctx, -1, element, walk);
            duk_pop(ctx);
        }
        return;
    }
    if (!setContainer(target, false)) outOfMemory(ctx);
    duk_enum(ctx, index, DUK_ENUM_OWN_PROPERTIES_ONLY);
    while (duk_next(ctx, -1, 1)) {
        duk_size_t length = 0;
        const char* key = duk_get_lstring(ctx, -2, &length);
        if (key && !duk_is_function(ctx, -1)) {
            countElement(ctx, walk, 1);
            countBytes(ctx, walk, length);
            Value* member = insertMember(target, key, length);
            if (!member) outOfMemory(ctx);
            readInto(ctx, -1, member, walk);
        }
        duk_pop_2(ctx);
    }
    duk_pop(ctx);
}

// A value that is not an object (undefined, null, buffers and pointers read as null); false when memory ran out.
// Reading these runs no script and raises nothing.
bool readScalar(duk_context* ctx, duk_idx_t index, Value* target, bool* loneSurrogate) noexcept {
    switch (duk_get_type(ctx, index)) {
        case DUK_TYPE_BOOLEAN: *target = static_cast<bool>(duk_get_boolean(ctx, index)); return true;
        case DUK_TYPE_NUMBER: setNumber(target, duk_get_number(ctx, index)); return true;
        case DUK_TYPE_STRING: {
            duk_size_t length = 0;
            const char* data = duk_get_lstring(ctx, index, &length);
            return setText(target, data, length, loneSurrogate);
        }
        default: return true;
    }
}

std::size_t textBytes(duk_context* ctx, duk_idx_t index) {
    duk_size_t length = 0;
    duk_get_lstring(ctx, index, &length);
    return length;
}

void readInto(duk_context* ctx, duk_idx_t index, Value* target, Walk* walk) {
    index = duk_normalize_index(ctx, index);
    const duk_int_t type = duk_get_type(ctx, index);
    if (type == DUK_TYPE_OBJECT) {
        if (duk_is_function(ctx, index)) return;  // a function inside a value reads as null
        void* self = duk_get_heapptr(ctx, index);
        for (int i = 0; i < walk->depth; ++i)
            if (walk->ancestors[i] == self) duk_type_error(ctx, "cyclic argument: an object contains itself");
        if (walk->depth >= ScriptValueReader::maxDepth)
            duk_range_error(ctx, "argument nested deeper than %d levels", ScriptValueReader::maxDepth);
        // Room for the child, the enumerator and its key and value.
        duk_require_stack(ctx, 4);
        walk->ancestors[walk->depth++] = self;
        readMembers(ctx, index, target, walk);
        --walk->depth;
        return;
    }
    if (type == DUK_TYPE_STRING) countBytes(ctx, walk, textBytes(ctx, index));
    if (!readScalar(ctx, index, target, &walk->loneSurrogate)) outOfMemory(ctx);
}

}  // namespace

void ScriptValueReader::read(duk_context* ctx, int count, Item* items) {
    Walk walk;
    for (int i = 0; i < count; ++i) {
        Item& item = items[i];
        if (duk_is_function(ctx, i)) {
            item.kind = Item::Kind::function;
        } else if (!duk_is_null_or_undefined(ctx, i)) {
            item.kind = Item::Kind::value;
            walk.loneSurrogate = false;
            readInto(ctx, i, &item.value, &walk);
            item.loneSurrogate = walk.loneSurrogate;
        }
    }
}

bool ScriptValueReader::readPlain(duk_context* ctx, int count, Item* items) noexcept {
    std::size_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        const duk_int_t type = duk_get_type(ctx, i);
        if (type == DUK_TYPE_STRING) {
            bytes += textBytes(ctx, i);
            if (bytes > maxBytes) return false;
        } else if (type != DUK_TYPE_UNDEFINED && type != DUK_TYPE_NULL && type != DUK_TYPE_BOOLEAN &&
                   type != DUK_TYPE_NUMBER) {
            return false;
        }
    }
    for (int i = 0; i < count; ++i) {
        Item& item = items[i];
        if (duk_is_null_or_undefined(ctx, i)) continue;  // absent
        if (!readScalar(ctx, i, &item.value, &item.loneSurrogate)) {
            for (int j = 0; j <= i; ++j) items[j] = Item();
            return false;
        }
        item.kind = Item::Kind::value;
    }
    return true;
}

}  // namespace quenlet
