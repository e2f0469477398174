#pragma once

#include <cstdint>
#include <span>

namespace quenlet {

// The strict reading of bytes as UTF-8 text: shortest forms only, no surrogates, nothing above U+10FFFF,
// no cut-off sequence. U+0000 is a valid character.
class StrictUtf8 {
public:
    static bool isValid(std::span<const std::uint8_t> bytes);
};

}  // namespace quenlet
