/*
 * Converts text to the Base64 text of its bytes and back; decoding also requires ASCII input and
 * strict UTF-8 output. Both functions are stateless and turn an absent input into none.
 */
#include "cipher/Base64Util.h"

#include "cipher/StrictUtf8.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/Utf8.h"

#include <algorithm>
#include <cstdint>
#include <span>

namespace quenlet {

std::optional<std::string> Base64Util::encodeBase64(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return Base64::encode({reinterpret_cast<const std::uint8_t*>(text->data()), text->size()});
}

std::optional<std::string> Base64Util::decodeBase64(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    // An empty input returns the empty text before any check or decode.
    if (text->empty()) return std::string();
    // A byte above 127 fails even after a zero character, where the reader itself stops looking.
    if (!Utf8::isAscii(text->substr(std::min(text->find('\0'), text->size())))) return std::nullopt;
    const auto bytes = Base64::decodeLenient(*text);
    // A failed lenient decode and decoded bytes that are not strict UTF-8 both give none.
    if (!bytes || !StrictUtf8::isValid(*bytes)) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

}  // namespace quenlet
