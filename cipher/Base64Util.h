#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenlet {

// Converts a UTF-8 text to and from the Base64 text of its bytes. Stateless; safe from any thread.
class Base64Util {
public:
    // The Base64 text of the text's bytes; the empty text gives the empty text, an absent one none.
    static std::optional<std::string> encodeBase64(std::optional<std::string_view> text);

    // The text whose bytes the Base64 text carries, read by the lenient rules (Base64::decodeLenient). The
    // empty text gives the empty text. None for an absent text, a byte above 127 anywhere, a text that does
    // not decode, or decoded bytes that are not valid UTF-8.
    static std::optional<std::string> decodeBase64(std::optional<std::string_view> text);
};

}  // namespace quenlet
