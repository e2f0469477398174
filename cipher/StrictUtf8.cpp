#include "cipher/StrictUtf8.h"

#include <cstring>

namespace quenlet {
namespace {

bool isContinuation(std::uint8_t b) { return (b & 0xc0) == 0x80; }

}  // namespace

bool StrictUtf8::isValid(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* s = bytes.data();
    const std::uint8_t* const end = s + bytes.size();
    while (s < end) {
        // Runs of ASCII go eight bytes at a time.
        while (end - s >= 8) {
            std::uint64_t word;
            std::memcpy(&word, s, sizeof word);
            if (word & 0x8080808080808080ull) break;
            s += 8;
        }
        if (s == end) break;
        const std::uint8_t lead = *s;
        if (lead < 0x80) {
            ++s;
            continue;
        }
        // The lead byte fixes the length and the allowed range of the second byte (which rules out overlong
        // forms, surrogates and code points above U+10FFFF); later bytes are plain continuation bytes.
        std::size_t length;
        std::uint8_t low = 0x80, high = 0xbf;
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            if (lead == 0xe0) low = 0xa0;
            if (lead == 0xed) high = 0x9f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            if (lead == 0xf0) low = 0x90;
            if (lead == 0xf4) high = 0x8f;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - s) < length) return false;
        if (s[1] < low || s[1] > high) return false;
        for (std::size_t i = 2; i < length; ++i)
            if (!isContinuation(s[i])) return false;
        s += length;
    }
    return true;
}

}  // namespace quenlet
