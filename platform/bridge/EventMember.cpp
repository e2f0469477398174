#include "platform/bridge/EventMember.h"

#include <cmath>

namespace quenlet {

Value EventMember::toValue(std::span<const EventMember> members) {
    Value object = Value::object();
    auto& fields = object.get_ref<Value::object_t&>();
    for (const auto& member : members) {
        if (const auto* number = std::get_if<double>(&member.value)) {
            // Whole numbers within the exactly representable range are integers, as senders make them.
            const bool whole = std::trunc(*number) == *number && std::fabs(*number) < 9007199254740992.0;
            fields.insert_or_assign(member.name, whole ? Value(static_cast<std::int64_t>(*number)) : Value(*number));
        } else {
            const auto bytes = std::get<std::span<const std::uint8_t>>(member.value);
            fields.insert_or_assign(member.name, Value::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
        }
    }
    return object;
}

}  // namespace quenlet
