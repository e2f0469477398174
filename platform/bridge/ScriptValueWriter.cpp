/*
 * Turns host values into script values on the Duktape stack: push walks a Value recursively,
 * handing text to pushText and bytes to pushBase64, while pushMembers builds one flat object from
 * event members. Non-ASCII text and long Base64 are written into a buffer in the script heap,
 * which is then turned into a string in place. Each function leaves exactly one new value on the
 * stack top.
 */
#include "platform/bridge/ScriptValueWriter.h"

#include "platform/bridge/ScriptString.h"
#include "platform/foundation/Base64.h"

#include <duktape.h>

#include <cstring>

namespace quenlet {

void ScriptValueWriter::pushText(duk_context* ctx, std::string_view utf8) {
    if (ScriptString::isAscii(utf8)) {
        duk_push_lstring(ctx, utf8.data(), utf8.size());  // the common case, socket data included
        return;
    }
    // The script form can differ in length from the UTF-8, since a character beyond U+FFFF becomes
    // two encoded surrogates. So the exact room is measured first, then filled by fromUtf8Into,
    // which neither allocates nor throws between the two Duktape calls.
    const std::size_t length = ScriptString::fromUtf8Length(utf8);
    auto* room = static_cast<char*>(duk_push_fixed_buffer(ctx, length));
    ScriptString::fromUtf8Into(utf8, room);
    // Replaces the buffer on the stack top with a string made of its bytes, leaving one value
    // where the buffer was.
    duk_buffer_to_string(ctx, -1);
}

void ScriptValueWriter::pushBase64(duk_context* ctx, std::span<const std::uint8_t> bytes) {
    const std::size_t length = Base64::encodedLength(bytes.size());
    // A short text is encoded on this frame and interned from there: that spares the heap a buffer it would
    // make and free again for every small block.
    constexpr std::size_t kOnFrame = 512;
    if (length <= kOnFrame) {
        char text[kOnFrame];
        Base64::encodeInto(bytes, text);
        duk_push_lstring(ctx, text, length);
        return;
    }
    // Left unzeroed: the text fills every byte. The heap then takes it as a string, one copy and no other.
    auto* room = static_cast<char*>(duk_push_buffer_raw(ctx, length, DUK_BUF_FLAG_NOZERO));
    Base64::encodeInto(bytes, room);
    duk_buffer_to_string(ctx, -1);
}

void ScriptValueWriter::pushMembers(duk_context* ctx, std::span<const EventMember> members) {
    // Room for the object and one member value at a time; each put pops the value again, so the
    // need does not grow with the member count.
    duk_require_stack(ctx, 2);
    const duk_idx_t object = duk_push_object(ctx);
    for (const auto& member : members) {
        if (const auto* number = std::get_if<double>(&member.value))
            duk_push_number(ctx, *number);
        else
            pushBase64(ctx, std::get<std::span<const std::uint8_t>>(member.value));
        duk_put_prop_literal_raw(ctx, object, member.name, std::strlen(member.name));
    }
}

void ScriptValueWriter::push(duk_context* ctx, const Value& value) {
    // Reserved again at every level of the recursion: the container, a key and a value.
    duk_require_stack(ctx, 3);
    switch (value.type()) {
        case Value::value_t::null: duk_push_null(ctx); break;
        case Value::value_t::boolean: duk_push_boolean(ctx, value.get<bool>()); break;
        // Integers become doubles, so those beyond 2^53 are rounded: 2^53+1 reaches the script as
        // 2^53.
        case Value::value_t::number_integer:
            duk_push_number(ctx, static_cast<double>(value.get<std::int64_t>()));
            break;
        case Value::value_t::number_unsigned:
            duk_push_number(ctx, static_cast<double>(value.get<std::uint64_t>()));
            break;
        case Value::value_t::number_float: duk_push_number(ctx, value.get<double>()); break;
        case Value::value_t::string: pushText(ctx, value.get_ref<const std::string&>()); break;
        case Value::value_t::binary: pushBase64(ctx, value.get_binary()); break;
        case Value::value_t::array: {
            const auto& items = value.get_ref<const Value::array_t&>();
            const duk_idx_t array = duk_push_array(ctx);
            for (std::size_t i = 0; i < items.size(); ++i) {
                push(ctx, items[i]);
                duk_put_prop_index(ctx, array, static_cast<duk_uarridx_t>(i));
            }
            break;
        }
        case Value::value_t::object: {
            const auto& members = value.get_ref<const Value::object_t&>();
            const duk_idx_t object = duk_push_object(ctx);
            for (auto it = members.begin(); it != members.end(); ++it) {
                // Keys go through pushText as well, so a non-ASCII key gets the script's surrogate
                // form. duk_put_prop then pops key and value, leaving the object on top for the
                // next member.
                pushText(ctx, it->first);
                push(ctx, it->second);
                duk_put_prop(ctx, object);
            }
            break;
        }
        // Any other kind of Value reaches the script as undefined.
        default: duk_push_undefined(ctx); break;
    }
}

}  // namespace quenlet
