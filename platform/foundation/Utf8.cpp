#include "platform/foundation/Utf8.h"

#include <cstdint>
#include <cstring>

namespace quenlet {

Utf8::Sequence Utf8::decode(std::string_view bytes, bool allowSurrogates) {
    constexpr Sequence bad{replacement, 1, false};
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t length;
    char32_t codePoint, least;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, codePoint = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, codePoint = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, codePoint = lead & 0x07, least = 0x10000;
    } else {
        return bad;  // a continuation byte, or no lead byte of any form
    }
    if (bytes.size() < length) return bad;
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(bytes[k]);
        if ((b & 0xC0) != 0x80) return bad;
        codePoint = (codePoint << 6) | (b & 0x3F);
    }
    const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
    if (codePoint < least || codePoint > 0x10FFFF || (surrogate && !allowSurrogates)) return bad;
    return {codePoint, length, true};
}

std::size_t Utf8::asciiPrefix(std::string_view bytes) {
    std::size_t i = 0;
    // Eight bytes at a time while no byte has its high bit set; the byte that has one is found below.
    for (; bytes.size() - i >= 8; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, sizeof word);
        if (word & 0x8080808080808080ULL) break;
    }
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    return i;
}

}  // namespace quenlet
