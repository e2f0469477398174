#pragma once

#include <cstddef>
#include <string_view>

namespace quenlet {

// UTF-8 as the host reads it: the one decoder of single sequences and the one scan for ASCII, shared by
// the strict reader of decrypted text and the conversion of script strings.
class Utf8 {
public:
    static constexpr char32_t replacement = 0xFFFD;

    struct Sequence {
        char32_t codePoint;
        std::size_t length;  // bytes taken; 1 for a sequence that is not valid
        bool valid;
    };

    // Decodes the sequence at the start of `bytes`, which must not be empty. Shortest forms only, nothing
    // above U+10FFFF, no cut-off sequence, and no surrogate unless `allowSurrogates` (script strings store
    // them encoded). Anything else answers U+FFFD, not valid, with a length of one byte, so that a reader
    // that replaces bad bytes steps over exactly one.
    static Sequence decode(std::string_view bytes, bool allowSurrogates = false);

    // The length of the run of ASCII bytes that `bytes` starts with.
    static std::size_t asciiPrefix(std::string_view bytes);
    static bool isAscii(std::string_view bytes) { return asciiPrefix(bytes) == bytes.size(); }
};

}  // namespace quenlet
