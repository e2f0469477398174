#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenlet {

// Base64 text with the standard alphabet and "=" padding (RFC 4648, section 4). One writer and two readers,
// because callers need two exact reading rules.
class Base64 {
public:
    // Standard alphabet, "=" padding, no line breaks; the empty input gives the empty text.
    static std::string encode(std::span<const std::uint8_t> bytes);
    // The same text written into room the caller owns, of encodedLength(bytes.size()) characters; allocates
    // nothing and never throws, so that it can fill memory of the script heap.
    static std::size_t encodedLength(std::size_t byteCount);
    static void encodeInto(std::span<const std::uint8_t> bytes, char* out);

    // Accepts the standard alphabet with its padding and nothing else: no white space, no line breaks, no
    // missing padding. The empty text is zero bytes. Bits beyond the last whole byte are not checked.
    static std::optional<std::vector<std::uint8_t>> decodeStrict(std::string_view text);

    // The forgiving reader of ciphertexts:
    // - a zero character ends the text;
    // - white space (tab, line feed, vertical tab, form feed, carriage return, space) is skipped before the
    //   padding, between two "=" and after them;
    // - any other character outside the alphabet, a byte above 127 included, fails;
    // - "=" may only stand third (followed by a second "=") or fourth in a group, and only white space may
    //   follow the padding; without "=" the text must end on a whole group;
    // - the bits beyond the last whole byte must be zero ("QUI=" is 41 42, "QUJ=" fails);
    // - a text that yields no bytes fails.
    static std::optional<std::vector<std::uint8_t>> decodeLenient(std::string_view text);
};

}  // namespace quenlet
