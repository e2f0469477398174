/*
 * Checks bytes against strict UTF-8 by skipping each run of ASCII bytes and then decoding one
 * multi-byte sequence, failing at the first sequence the decoder rejects. Empty input, or input
 * that is all ASCII, is valid.
 */
#include "cipher/StrictUtf8.h"

#include "platform/foundation/Utf8.h"

#include <string_view>

namespace quenlet {

bool StrictUtf8::isValid(std::span<const std::uint8_t> bytes) {
    std::string_view rest(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (;;) {
        rest.remove_prefix(Utf8::asciiPrefix(rest));
        if (rest.empty()) return true;
        const auto sequence = Utf8::decode(rest);
        if (!sequence.valid) return false;
        rest.remove_prefix(sequence.length);
    }
}

}  // namespace quenlet
