/*
 * Turns a flat event body into a Value object that owns a copy of every byte, so the body can
 * outlive the sender's stack when the event has to wait.
 */
#include "platform/bridge/EventMember.h"

namespace quenlet {

Value EventMember::toValue(std::span<const EventMember> members) {
    Value object = Value::object();
    auto& fields = object.get_ref<Value::object_t&>();
    for (const auto& member : members) {
        if (const auto* number = std::get_if<double>(&member.value)) {
            // A name listed twice keeps only its last value, since insert_or_assign overwrites the
            // earlier one.
            fields.insert_or_assign(member.name, numberValue(*number));
        } else {
            const auto bytes = std::get<std::span<const std::uint8_t>>(member.value);
            fields.insert_or_assign(member.name, Value::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
        }
    }
    return object;
}

}  // namespace quenlet
